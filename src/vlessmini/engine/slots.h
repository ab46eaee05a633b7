// A counting semaphore of flow slots, used on the engine thread only. A freed slot goes straight
// to the longest waiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "vlessmini/engine/engine_context.h"

namespace vlessmini {

class Slots {
 public:
  explicit Slots(size_t count) : free_(count), total_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  bool tryAcquire() {
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void release();

  enum class Wait { acquired, timedOut, cancelled };
  // Takes a slot, waiting at most `limit` for one and ending early when `ctx` is cancelled.
  asio::awaitable<Wait> acquire(asio::any_io_executor ex, std::chrono::nanoseconds limit,
                                EngineContext& ctx);

  size_t available() const { return free_; }
  size_t total() const { return total_; }

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  size_t free_;
  size_t total_;
  std::list<Waiter*> waiters_;
};

// Gives a slot back when it goes out of scope, unless released by hand first.
class SlotHold {
 public:
  SlotHold() = default;
  explicit SlotHold(Slots* s) : s_(s) {}
  SlotHold(SlotHold&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() { release(); }
  void release() {
    if (s_ != nullptr) s_->release();
    s_ = nullptr;
  }

 private:
  Slots* s_ = nullptr;
};

}  // namespace vlessmini
