// The clock ids behind SleepClock and AwakeClock on Linux (clockid_t values), so a test can
// check that the sleep-counting one is CLOCK_BOOTTIME.
#pragma once

namespace base {

int sleepClockId() noexcept;
int awakeClockId() noexcept;

}  // namespace base
