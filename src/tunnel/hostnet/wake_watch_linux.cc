// Linux: a sleep shows as CLOCK_BOOTTIME running ahead of CLOCK_MONOTONIC. (logind's
// PrepareForSleep would need a system bus, which a sandboxed helper or a machine without
// systemd has not; the clocks are always there.)
#include <memory>

#include "tunnel/hostnet/wake_watch_posix.h"

namespace tunnel {

base::Result<std::unique_ptr<WakeWatch>> newSystemWakeWatch() {
  return std::unique_ptr<WakeWatch>(
      std::make_unique<ClockWakeWatch>(sleepHookFileFromEnvironment()));
}

}  // namespace tunnel
