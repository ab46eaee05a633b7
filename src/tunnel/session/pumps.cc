#include "tunnel/session/pumps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/task_failure.h"

namespace tunnel {

namespace {

// The pump to the stack's read buffers, allocated once per session.
struct ReadBuffers {
  ReadBuffers(Device& dev, int mtu) {
    const size_t n = static_cast<size_t>(std::max(dev.BatchSize(), 1));
    // Room for whole offloaded segments when the device hands them over: the engine takes them
    // as they are, one packet instead of dozens.
    const size_t packet = std::max(static_cast<size_t>(mtu > 0 ? mtu : 1500), dev.LargestRead());
    const size_t bufSize = packet + kDeviceHeaderRoom;
    // Left uninitialised: pages the traffic never reaches (most of a 64 KiB buffer when packets
    // are small) then cost no memory.
    storage = std::make_unique_for_overwrite<uint8_t[]>(n * bufSize);
    for (size_t i = 0; i < n; ++i) bufs.emplace_back(storage.get() + i * bufSize, bufSize);
    sizes.resize(n);
    trusted = std::make_unique<bool[]>(n);
  }
  std::span<bool> trustedSpan() { return {trusted.get(), bufs.size()}; }
  std::span<const uint8_t> packet(size_t i) const {
    return bufs[i].subspan(kDeviceHeaderRoom, static_cast<size_t>(sizes[i]));
  }

  std::unique_ptr<uint8_t[]> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  // Per packet of the last TryRead: the system vouched for its checksum (Device::TryRead).
  std::unique_ptr<bool[]> trusted;
};

// The pump from the stack's block from the engine and the same packets laid out for the device.
struct WriteBuffers {
  explicit WriteBuffers(int mtu) : maxPacket(static_cast<size_t>(mtu > 0 ? mtu : 1500)) {
    block.reserve(65536 + 2 + 65535);
    // The block's packets laid out again with the device's header room in front of each: a
    // frame's 2-byte length becomes 4 bytes of room, so twice the block always fits.
    outSize = 2 * block.capacity();
    out = std::make_unique_for_overwrite<uint8_t[]>(outSize);
  }

  // Cuts `block` into `packets`; gives their bytes without the header room.
  size_t unframe() {
    packets.clear();
    size_t o = 0, w = 0, bytes = 0;
    while (o + 2 <= block.size()) {
      const size_t len = (size_t{block[o]} << 8) | block[o + 1];
      // A zero length or a record running past the end means the rest cannot be trusted.
      if (len == 0 || o + 2 + len > block.size()) break;
      if (len <= maxPacket && w + len + kDeviceHeaderRoom <= outSize) {
        std::memcpy(out.get() + w + kDeviceHeaderRoom, block.data() + o + 2, len);
        packets.emplace_back(out.get() + w, len + kDeviceHeaderRoom);
        w += len + kDeviceHeaderRoom;
        bytes += len;
      }
      o += 2 + len;
    }
    return bytes;
  }

  const size_t maxPacket;
  std::vector<uint8_t> block;
  size_t outSize;
  std::unique_ptr<uint8_t[]> out;
  std::vector<std::span<uint8_t>> packets;
};

}  // namespace

void pumpToStack(Device& dev, int mtu, const std::atomic<bool>& stop, session::Engine& engine,
                  std::atomic<uint64_t>& txBytes) {
  ReadBuffers b(dev, mtu);
  while (!stop.load()) {
    auto k = dev.Read(b.bufs, b.sizes, kDeviceHeaderRoom);
    if (!k.ok()) return;
    for (size_t i = 0; i < *k; ++i) {
      if (b.sizes[i] <= 0) continue;
      if (!engine.WriteToStack(b.packet(i)).ok()) return;
      txBytes.fetch_add(static_cast<uint64_t>(b.sizes[i]));
    }
  }
}

void pumpFromStack(Device& dev, int mtu, const std::atomic<bool>& stop, session::Engine& engine,
                 std::atomic<uint64_t>& rxBytes) {
  WriteBuffers b(mtu);
  while (!stop.load()) {
    engine.ReadFromStackBatch(b.block);
    if (b.block.empty()) {
      // Without an engine the call returns at once; do not spin until the stop signal comes.
      if (!engine.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const size_t bytes = b.unframe();
    if (b.packets.empty()) continue;
    if (!dev.Write(b.packets, kDeviceHeaderRoom).ok()) return;
    rxBytes.fetch_add(bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// The pumps as tasks on the engine's loop.

struct LoopPumpState {
  std::shared_ptr<session::EngineLoop> loop;
  asio::any_io_executor ex;
  // Touched on the engine's thread only: the task to the stack's wait for the device, and the
  // wait of the task from the stack while the engine writes to the device itself, which
  // Pumps::wait cancels, while they exist.
  asio::posix::stream_descriptor* readable = nullptr;
  asio::steady_timer* writing = nullptr;

  std::mutex mu;
  std::condition_variable ended;
  int running = 0;
};

namespace {

// Counts a task out when its frame goes, whether it ran to the end or was dropped unrun with a
// loop that stopped.
struct TaskCount {
  explicit TaskCount(std::shared_ptr<LoopPumpState> s) : state(std::move(s)) {
    std::lock_guard lock(state->mu);
    ++state->running;
  }
  TaskCount(TaskCount&& o) noexcept : state(std::move(o.state)) {}
  ~TaskCount() {
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      --state->running;
    }
    state->ended.notify_all();
  }
  std::shared_ptr<LoopPumpState> state;
};

// The device's descriptor is watched through a duplicate, so the loop's record of it can never
// outlive the device's own descriptor number; the device still closes the real one.
asio::awaitable<void> toStackTask(TaskCount count, std::shared_ptr<Device> dev, int mtu,
                                   std::shared_ptr<const std::atomic<bool>> stop,
                                   std::atomic<uint64_t>& txBytes) {
  LoopPumpState& s = *count.state;
  // Close-on-exec like the device's own: a child process must not keep the device open.
  const int fd = ::fcntl(dev->ReadableHandle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    base::logLine("tunnel: pump to the stack: cannot watch the device");
    co_return;
  }
  asio::posix::stream_descriptor readable(s.ex, fd);
  s.readable = &readable;
  // Forgotten on every way out, before the descriptor goes.
  struct Forget {
    asio::posix::stream_descriptor*& p;
    ~Forget() { p = nullptr; }
  } forget{s.readable};
  ReadBuffers b(*dev, mtu);
  std::error_code ec;
  while (!stop->load()) {
    auto k = dev->TryRead(b.bufs, b.sizes, kDeviceHeaderRoom, b.trustedSpan());
    if (!k.ok()) break;
    if (*k == 0) {
      // Only after a read found the queue empty: the next packet makes the descriptor ready.
      co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    bool refused = false;
    for (size_t i = 0; i < *k && !refused; ++i) {
      if (b.sizes[i] <= 0) continue;
      if (!(co_await s.loop->WriteToStack(b.packet(i), b.trusted[i])).ok()) {
        refused = true;
      } else {
        txBytes.fetch_add(static_cast<uint64_t>(b.sizes[i]));
      }
    }
    if (refused) break;
    // Let the stack take this batch before reading the next.
    co_await asio::post(s.ex, asio::use_awaitable);
  }
}

// What the engine's writes to the device share with the task that set them up: the task's wait,
// ended early when a write fails (the device was closed).
struct DeviceWrites {
  explicit DeviceWrites(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool failed = false;
};

// The engine writes the stack's packets to the device itself, at the end of each of its loop
// turns: the task only waits, until the stop (Pumps::wait ends the wait) or a failed write.
// False when the engine cannot write so.
asio::awaitable<bool> writeFromEngine(LoopPumpState& s, std::shared_ptr<Device> dev,
                                      const std::atomic<bool>& stop,
                                      std::atomic<uint64_t>& rxBytes) {
  auto shared = std::make_shared<DeviceWrites>(s.ex);
  auto write = [dev, shared, &rxBytes](std::span<const session::GatheredPacket> packets) {
    if (shared->failed) return;
    size_t bytes = 0;
    for (const auto& p : packets) bytes += p.size();
    if (!dev->WriteGathered(packets).ok()) {
      shared->failed = true;
      shared->wake.cancel();
      return;
    }
    rxBytes.fetch_add(bytes);
  };
  if (!s.loop->SetDeviceWrite(std::move(write), dev->TakesSegments())) co_return false;
  s.writing = &shared->wake;
  {
    // Forgotten on every way out, the frame's end included.
    struct Forget {
      asio::steady_timer*& p;
      ~Forget() { p = nullptr; }
    } forget{s.writing};
    std::error_code ec;
    while (!stop.load() && !shared->failed) {
      // A look at the stop signal once a second besides, should the wait's end go astray.
      shared->wake.expires_after(std::chrono::seconds(1));
      co_await shared->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  s.loop->SetDeviceWrite({}, false);
  co_return true;
}

asio::awaitable<void> fromStackTask(TaskCount count, std::shared_ptr<Device> dev, int mtu,
                                  std::shared_ptr<const std::atomic<bool>> stop,
                                  std::atomic<uint64_t>& rxBytes) {
  LoopPumpState& s = *count.state;
  if (dev->WritesGathered() && co_await writeFromEngine(s, dev, *stop, rxBytes)) co_return;
  WriteBuffers b(mtu);
  while (!stop->load()) {
    if (!(co_await s.loop->ReadFromStackBatch(b.block)).ok()) break;
    if (b.block.empty()) continue;
    const size_t bytes = b.unframe();
    if (b.packets.empty()) continue;
    if (!dev->Write(b.packets, kDeviceHeaderRoom).ok()) break;
    rxBytes.fetch_add(bytes);
  }
}

}  // namespace

void Pumps::start(std::shared_ptr<Device> dev, int mtu,
                  std::shared_ptr<const std::atomic<bool>> stop, session::Engine& engine,
                  std::atomic<uint64_t>& rxBytes, std::atomic<uint64_t>& txBytes) {
  wait();
  std::shared_ptr<session::EngineLoop> loop =
      dev->ReadableHandle() >= 0 ? engine.Loop() : std::shared_ptr<session::EngineLoop>();
  if (!loop) {
    threads_.emplace_back(
        [dev, stop, &engine, mtu, &txBytes] { pumpToStack(*dev, mtu, *stop, engine, txBytes); });
    threads_.emplace_back(
        [dev, stop, &engine, mtu, &rxBytes] { pumpFromStack(*dev, mtu, *stop, engine, rxBytes); });
    return;
  }
  loop_ = std::make_shared<LoopPumpState>();
  loop_->ex = loop->Executor();
  loop_->loop = std::move(loop);
  // Named: g++ 12 destroys prvalue coroutine arguments twice.
  TaskCount outCount(loop_), inCount(loop_);
  asio::co_spawn(loop_->ex, toStackTask(std::move(outCount), dev, mtu, stop, txBytes),
                 base::LogFailure{"tunnel: pump to the stack"});
  asio::co_spawn(loop_->ex, fromStackTask(std::move(inCount), dev, mtu, stop, rxBytes),
                 base::LogFailure{"tunnel: pump from the stack"});
}

void Pumps::wait() {
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (!loop_) return;
  asio::post(loop_->ex, [s = loop_] {
    if (s->readable) s->readable->cancel();
    if (s->writing) s->writing->cancel();
  });
  std::unique_lock lock(loop_->mu);
  if (!loop_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return loop_->running == 0; })) {
    base::logLine("tunnel: packet pumps did not end on the engine's thread; giving them up");
  }
  lock.unlock();
  loop_.reset();
}

}  // namespace tunnel
