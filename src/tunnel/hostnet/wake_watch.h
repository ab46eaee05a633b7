// The tunnel's ear on the machine's sleep: it tells the tunnel that the machine woke, so a
// session whose network looks unchanged (a short sleep, a wired machine, Wi-Fi that came back to
// the same network) still lets go of what went stale while it slept. Nothing on the network is
// polled: Linux compares the sleep-counting clock with the monotonic one (wake_watch_linux.cc),
// macOS listens to the system's power notifications as well (wake_watch_darwin.cc).
//
// A test hook moves the sleep-counting clock, as a sleep would: only when the helper runs with
// QUORVANTIS_TEST_SLEEP_FILE naming a regular file owned by root and writable by no one else,
// whose text is a number of seconds. Each check reads it; the helper's clock then runs that far
// ahead. Without the variable nothing is read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tunnel {

class WakeWatch {
 public:
  virtual ~WakeWatch() = default;
  // True once for each wake since the last call, with how long the machine slept in `slept`
  // (zero when the platform told of the wake but the clocks did not show it). Never blocks;
  // the tunnel's watcher calls it once a second.
  virtual bool Woke(std::chrono::nanoseconds* slept) = 0;
};

using WakeWatchFactory = std::function<base::Result<std::unique_ptr<WakeWatch>>()>;

// The platform's watch.
base::Result<std::unique_ptr<WakeWatch>> newSystemWakeWatch();

// The test hook's offset from `path` (see above): the seconds it holds, or an error saying why
// the file is not taken (not root's, writable by others, not a number).
base::Result<std::chrono::seconds> readSleepOffsetFile(const std::string& path);

}  // namespace tunnel
