// What the tasks of one relayed flow share: both connections, the time of the last byte moved,
// the once-only close of both ends and the finished signal that ends the idle watcher. A flow's
// idleness is read from the sleep-counting clock: one idle across a sleep is as idle as the sleep
// was long, and its server connection is as likely gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/sleep_clock.h"
#include "vlessmini/engine/engine_context.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

template <class AppConn>
struct FlowState {
  using Clock = base::SleepClock;

  FlowState(std::shared_ptr<AppConn> a, const asio::any_io_executor& ex)
      : app(std::move(a)), watcherTimer(ex) {}

  std::shared_ptr<AppConn> app;
  std::unique_ptr<ProxyStream> server;
  std::atomic<int64_t> lastActivity{0};  // sleep-clock nanoseconds
  bool closed = false;
  bool finished = false;
  asio::steady_timer watcherTimer;

  void touch() { lastActivity.store(Clock::now().time_since_epoch().count()); }

  // The app connection first, then the server's; once.
  void closeBoth() {
    if (closed) return;
    closed = true;
    app->Close();
    if (server) server->Close();
  }

  void finish() {
    finished = true;
    watcherTimer.cancel();
  }
};

// Every `tick`: closes both ends when nothing moved for more than `idle`, or at once when the
// engine's context is cancelled; ends when the flow has finished.
template <class AppConn>
asio::awaitable<void> idleWatcher(std::shared_ptr<FlowState<AppConn>> f, EngineContext& ctx,
                                  std::shared_ptr<void> /*keeps ctx alive*/, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds tick) {
  auto reg = ctx.onCancel([f] { f->watcherTimer.cancel(); });
  for (;;) {
    if (f->finished) co_return;
    if (ctx.cancelled()) {
      f->closeBoth();
      co_return;
    }
    f->watcherTimer.expires_after(tick);
    std::error_code ec;
    co_await f->watcherTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (f->finished) co_return;
    if (ctx.cancelled()) {
      f->closeBoth();
      co_return;
    }
    const auto since = std::chrono::nanoseconds(
        FlowState<AppConn>::Clock::now().time_since_epoch().count() - f->lastActivity.load());
    if (since > idle) {
      f->closeBoth();
      co_return;
    }
  }
}

// Fixed-size copy buffers shared by every flow of the process; a buffer is taken for a copy
// while it has bytes to move and handed back when its source runs dry.
class BufferPool {
 public:
  BufferPool(size_t bufferSize, size_t keepIdle) : size_(bufferSize), keepIdle_(keepIdle) {}

  class Buffer {
   public:
    Buffer(BufferPool* pool, std::unique_ptr<uint8_t[]> b) : pool_(pool), b_(std::move(b)) {}
    Buffer(Buffer&&) = default;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer() {
      if (b_) pool_->put(std::move(b_));
    }
    uint8_t* data() { return b_.get(); }
    size_t size() const { return pool_->size_; }

   private:
    BufferPool* pool_;
    std::unique_ptr<uint8_t[]> b_;
  };

  size_t bufferSize() const { return size_; }
  size_t keepIdle() const { return keepIdle_; }

  Buffer take() {
    std::lock_guard lock(mu_);
    ++takes_;
    if (idle_.empty()) return Buffer(this, std::make_unique_for_overwrite<uint8_t[]>(size_));
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return Buffer(this, std::move(b));
  }

  // Frees the idle buffers when none was taken since the previous call: a pool that went unused
  // for a whole period keeps nothing. Gives the number freed.
  size_t releaseIfUnused() {
    std::vector<std::unique_ptr<uint8_t[]>> drop;
    std::lock_guard lock(mu_);
    if (takes_ == 0) drop.swap(idle_);
    takes_ = 0;
    return drop.size();
  }

  void releaseIdle() {
    std::vector<std::unique_ptr<uint8_t[]>> drop;
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }

  size_t idleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  void put(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard lock(mu_);
    // Beyond a few idle buffers memory goes back to the allocator, which returns it in turn.
    if (idle_.size() < keepIdle_) idle_.push_back(std::move(b));
  }
  const size_t size_;
  const size_t keepIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> idle_;
  uint64_t takes_ = 0;
};

// 16 KiB buffers every copy starts with; enough kept idle for the copies of a few busy flows to
// take turns without reaching the allocator.
BufferPool& bufPool();
// 64 KiB buffers a copy moves to once its reads keep filling the small one: a bulk transfer then
// makes a quarter of the writes, and each lets the app's window open in one step.
BufferPool& bulkBufPool();

}  // namespace vlessmini
