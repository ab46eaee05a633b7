// macOS: CLOCK_MONOTONIC is the continuous clock (it keeps counting while the machine sleeps,
// as mach_continuous_time does); CLOCK_UPTIME_RAW is the uptime clock, which stops.
#include <time.h>

#include "base/sleep_clock.h"

namespace base {

SleepClock::time_point sleepClockReading() noexcept {
  return SleepClock::time_point(std::chrono::nanoseconds(clock_gettime_nsec_np(CLOCK_MONOTONIC)));
}

AwakeClock::time_point AwakeClock::now() noexcept {
  return AwakeClock::time_point(std::chrono::nanoseconds(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)));
}

}  // namespace base
