#include "vlessmini/relay/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace vlessmini {
namespace {

TEST(BufferPool, KeepsAFewIdleBuffersAndDropsThemWhenUnused) {
  BufferPool pool(16384, 16);
  {
    std::vector<BufferPool::Buffer> held;
    for (size_t i = 0; i < pool.keepIdle() + 8; ++i) held.push_back(pool.take());
    held[0].data()[pool.bufferSize() - 1] = 1;  // the whole size is usable
  }
  EXPECT_EQ(pool.idleCount(), pool.keepIdle());

  // A buffer handed back is the one given out next.
  uint8_t* first = nullptr;
  {
    auto b = pool.take();
    first = b.data();
  }
  EXPECT_EQ(pool.take().data(), first);

  // Taken from since the last call: kept. Then a whole period without a take: freed.
  EXPECT_EQ(pool.releaseIfUnused(), 0u);
  EXPECT_EQ(pool.idleCount(), pool.keepIdle());
  EXPECT_EQ(pool.releaseIfUnused(), pool.keepIdle());
  EXPECT_EQ(pool.idleCount(), 0u);

  { auto b = pool.take(); }
  EXPECT_EQ(pool.idleCount(), 1u);
  pool.releaseIdle();
  EXPECT_EQ(pool.idleCount(), 0u);
}

}  // namespace
}  // namespace vlessmini
