// Clocks for judging how old something outside the process is.
//
// SleepClock keeps counting while the machine sleeps (Linux CLOCK_BOOTTIME, macOS the
// continuous clock), unlike std::chrono::steady_clock, which stands still during a sleep. A
// server's idle connection, a DNS answer's lifetime or how long a connect has gone unanswered
// all age while the lid is closed, so every such decision reads this clock. Timers that only
// pace the process's own work may keep steady_clock.
//
// AwakeClock counts only the time the machine was awake (Linux CLOCK_MONOTONIC, macOS the uptime
// clock). The gap between the two grows by the length of every sleep; WakeDetector turns a
// jump of that gap into a wake.
//
// Components take their clock as a SleepNow (the constructor's argument, defaulting to the real
// clock), so tests move time by hours without waiting. Both clocks are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

struct SleepClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SleepClock>;
  static constexpr bool is_steady = true;

  // The platform's reading plus the test offset (zero unless a test hook set one).
  static time_point now() noexcept;
};

struct AwakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<AwakeClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using SleepNow = std::function<SleepClock::time_point()>;
inline SleepNow realSleepClock() {
  return [] { return SleepClock::now(); };
}

// The platform's own reading of the sleep-counting clock, without any test offset.
SleepClock::time_point sleepClockReading() noexcept;

// Moves SleepClock::now() (and only it) forward by `offset`: a sleep as the process sees it,
// for the helper's explicitly enabled test hook. Never set in production.
void setSleepClockOffset(std::chrono::nanoseconds offset) noexcept;
std::chrono::nanoseconds sleepClockOffset() noexcept;

// A hand-moved clock for tests.
class ManualSleepClock {
 public:
  explicit ManualSleepClock(
      SleepClock::time_point start = SleepClock::time_point(std::chrono::hours(1)))
      : t_(start.time_since_epoch().count()) {}
  SleepClock::time_point now() const {
    return SleepClock::time_point(SleepClock::duration(t_.load()));
  }
  void advance(SleepClock::duration d) { t_.fetch_add(d.count()); }
  SleepNow fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<int64_t> t_;
};

// Sees a sleep as the growth of the gap between the two clocks: each check() compares the gap
// with the one of the previous check and reports true once when it grew by `threshold` or
// more. Checked on a slow timer, it costs two clock reads a round and polls nothing else.
class WakeDetector {
 public:
  using AwakeNow = std::function<AwakeClock::time_point()>;
  explicit WakeDetector(
      std::chrono::nanoseconds threshold = std::chrono::seconds(3),
      SleepNow sleepNow = realSleepClock(), AwakeNow awakeNow = [] { return AwakeClock::now(); });
  // True when the machine slept since the last check; the length of that sleep in `slept`.
  bool check(std::chrono::nanoseconds* slept = nullptr);

 private:
  std::chrono::nanoseconds gap() const;

  const std::chrono::nanoseconds threshold_;
  SleepNow sleepNow_;
  AwakeNow awakeNow_;
  std::chrono::nanoseconds lastGap_;
};

}  // namespace base
