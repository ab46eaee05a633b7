// A network watch and a wake watch for the tunnel's tests, driven by hand: the test pulses the
// network watch (each pulse is one change) and wakes the wake watch with the length of a sleep,
// through the state it shares with the watch it handed to the tunnel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "tunnel/hostnet/net_watch.h"
#include "tunnel/hostnet/wake_watch.h"

namespace tunnel::testing {

// A network watch the test pulses by hand: each pulse is one change.
class FakeWatch : public NetWatch {
 public:
  struct Pulses {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;

    void pulse() {
      std::lock_guard<std::mutex> lock(mu);
      ++pending;
      cv.notify_all();
    }
  };
  explicit FakeWatch(std::shared_ptr<Pulses> p) : p_(std::move(p)) {}
  bool Wait(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> lock(p_->mu);
    p_->cv.wait_for(lock, limit, [&] { return p_->pending > 0 || stopped_; });
    if (stopped_ || p_->pending == 0) return false;
    --p_->pending;
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(p_->mu);
    stopped_ = true;
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<Pulses> p_;
  bool stopped_ = false;
};

// A wake watch the test wakes by hand, with the length of the sleep.
class FakeWakeWatch : public WakeWatch {
 public:
  struct Wakes {
    std::mutex mu;
    std::deque<std::chrono::nanoseconds> pending;

    void wake(std::chrono::nanoseconds slept) {
      std::lock_guard<std::mutex> lock(mu);
      pending.push_back(slept);
    }
  };
  explicit FakeWakeWatch(std::shared_ptr<Wakes> w) : w_(std::move(w)) {}
  bool Woke(std::chrono::nanoseconds* slept) override {
    std::lock_guard<std::mutex> lock(w_->mu);
    if (w_->pending.empty()) return false;
    *slept = w_->pending.front();
    w_->pending.pop_front();
    return true;
  }

 private:
  std::shared_ptr<Wakes> w_;
};

}  // namespace tunnel::testing
