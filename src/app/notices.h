// When the desktop hears that the tunnel stopped working, and when that it works again: at most
// one notice per change. A session the user wants (connected and not disconnected since) that
// does not carry traffic is a drop: at once when the helper is gone, its session reverted or the
// kill switch holds traffic back; after 10 s when the helper reports a health that is not ok or
// keeps reconnecting. "Works again" follows only a reported drop. A disconnect ends the session
// silently. Pure: the caller gives the time and the status.
#pragma once

#include <chrono>
#include <optional>

#include "app/app.h"

namespace app {

enum class Notice { none, stopped, works };

class NoticeTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGrace{10};

  Notice Next(Clock::time_point now, const StatusInfo& status);

 private:
  std::optional<Clock::time_point> troubleSince_;
  bool reported_ = false;  // a drop was reported and the tunnel has not worked since
};

}  // namespace app
