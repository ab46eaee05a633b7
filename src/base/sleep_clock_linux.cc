// Linux: CLOCK_BOOTTIME counts the time spent in suspend, CLOCK_MONOTONIC does not.
#include <time.h>

#include "base/sleep_clock.h"
#include "base/sleep_clock_linux.h"

namespace base {
namespace {

std::chrono::nanoseconds read(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

int sleepClockId() noexcept { return CLOCK_BOOTTIME; }
int awakeClockId() noexcept { return CLOCK_MONOTONIC; }

SleepClock::time_point sleepClockReading() noexcept {
  return SleepClock::time_point(read(CLOCK_BOOTTIME));
}

AwakeClock::time_point AwakeClock::now() noexcept {
  return AwakeClock::time_point(read(CLOCK_MONOTONIC));
}

}  // namespace base
