#include "base/sleep_clock.h"

namespace base {
namespace {

std::atomic<int64_t>& offsetNanos() {
  static std::atomic<int64_t> n{0};
  return n;
}

}  // namespace

SleepClock::time_point SleepClock::now() noexcept {
  return sleepClockReading() +
         std::chrono::nanoseconds(offsetNanos().load(std::memory_order_relaxed));
}

void setSleepClockOffset(std::chrono::nanoseconds offset) noexcept {
  offsetNanos().store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds sleepClockOffset() noexcept {
  return std::chrono::nanoseconds(offsetNanos().load(std::memory_order_relaxed));
}

WakeDetector::WakeDetector(std::chrono::nanoseconds threshold, SleepNow sleepNow, AwakeNow awakeNow)
    : threshold_(threshold), sleepNow_(std::move(sleepNow)), awakeNow_(std::move(awakeNow)) {
  lastGap_ = gap();
}

std::chrono::nanoseconds WakeDetector::gap() const {
  return sleepNow_().time_since_epoch() - awakeNow_().time_since_epoch();
}

bool WakeDetector::check(std::chrono::nanoseconds* slept) {
  const auto g = gap();
  const auto grew = g - lastGap_;
  lastGap_ = g;
  if (grew < threshold_) return false;
  if (slept) *slept = grew;
  return true;
}

}  // namespace base
