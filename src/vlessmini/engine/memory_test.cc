#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vlessmini/engine/memory.h"

namespace vlessmini {
namespace {

TEST(BurstWatch, EndsWhenFlowsFallToHalfOfABurst) {
  struct Step {
    bool start;      // a flow started (else one ended)
    size_t inUse;    // flows in use after the step
    bool burstEnds;  // expected from an end
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a few flows are never a burst", {{true, 31, false}, {false, 0, false}}},
      {"a burst ends at half its peak, not before",
       {{true, 40, false}, {false, 21, false}, {false, 20, true}, {false, 19, false}}},
      {"after an end the next half counts from there",
       {{true, 240, false}, {false, 120, true}, {false, 61, false}, {false, 60, true},
        {false, 30, true}, {false, 15, false}, {false, 0, false}}},
      {"a new burst after a quiet spell is seen again",
       {{true, 64, false}, {false, 0, true}, {true, 33, false}, {false, 16, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstWatch w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.start) {
        w.started(s.inUse);
      } else {
        EXPECT_EQ(w.ended(s.inUse), s.burstEnds);
      }
    }
  }
}

TEST(SetupBurstWatch, EndsAfterABurstOfSetupsAndAQuietLook) {
  using Look = SetupBurstWatch::Look;
  struct Step {
    size_t setups;  // set-ups ended before this look
    Look look;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a few flows are never a burst", {{31, Look::kBusy}, {0, Look::kQuiet}}},
      {"a burst ends only once a look sees no new set-up",
       {{20, Look::kBusy}, {20, Look::kBusy}, {200, Look::kBusy}, {0, Look::kEnded},
        {0, Look::kQuiet}}},
      {"flows that trickle in over many looks add up to a burst",
       {{10, Look::kBusy}, {0, Look::kQuiet}, {16, Look::kBusy}, {16, Look::kBusy},
        {0, Look::kEnded}}},
      {"the next burst counts from the end of the last",
       {{240, Look::kBusy}, {0, Look::kEnded}, {31, Look::kBusy}, {0, Look::kQuiet},
        {32, Look::kBusy}, {0, Look::kEnded}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupBurstWatch w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      for (size_t k = 0; k < c.steps[i].setups; ++k) w.setUp();
      EXPECT_EQ(w.look(), c.steps[i].look);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif

// Memory freed in the middle of the heap stays resident until it is handed back: a helper whose
// flows have all ended must not keep what they used.
TEST(Memory, FreeMemoryGoesBackWhenAsked) {
#ifdef QV_TEST_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps its own free memory";
#else
  constexpr size_t kBlock = 8 * 1024;
  constexpr size_t kBlocks = 512;  // 4 MiB, in blocks small enough to come from the heap
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<uint8_t[]>(kBlock));
    std::memset(blocks.back().get(), 1, kBlock);
  }
  // Every 16th block stays: the freed ones lie between live memory, as a busy spell leaves them,
  // and cannot simply fall off the top of the heap.
  std::vector<std::unique_ptr<uint8_t[]>> kept;
  for (size_t i = 0; i < kBlocks; i += 16) kept.push_back(std::move(blocks[i]));
  blocks.clear();
  const uint64_t before = readMemoryFigures().sys_bytes;
  EXPECT_TRUE(reclaimFreeMemory());
  const uint64_t after = readMemoryFigures().sys_bytes;
  EXPECT_LT(after + 2 * 1024 * 1024, before) << "resident " << before << " -> " << after;
#endif
}

}  // namespace
}  // namespace vlessmini
