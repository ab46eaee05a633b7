// The wake watch that sees a sleep as a jump between the sleep-counting clock and the monotonic
// one (base::WakeDetector), with the test hook of wake_watch.h. Linux uses it as is; macOS
// adds the system's power notifications.
#pragma once

#include <string>

#include "base/sleep_clock.h"
#include "tunnel/hostnet/wake_watch.h"

namespace tunnel {

class ClockWakeWatch : public WakeWatch {
 public:
  // `hookFile`: the test hook's file, or empty for none.
  explicit ClockWakeWatch(std::string hookFile);
  bool Woke(std::chrono::nanoseconds* slept) override;

 private:
  const std::string hookFile_;
  std::string hookError_;  // logged once until it changes
  base::WakeDetector detector_;
};

// QUORVANTIS_TEST_SLEEP_FILE, or empty.
std::string sleepHookFileFromEnvironment();

}  // namespace tunnel
