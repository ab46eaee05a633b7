#include "app/notices.h"

#include "app/tray_view.h"

namespace app {

Notice NoticeTracker::Next(Clock::time_point now, const StatusInfo& s) {
  if (tunnelWorks(s)) {
    troubleSince_.reset();
    if (!reported_) return Notice::none;
    reported_ = false;
    return Notice::works;
  }
  if (!s.wanted) {
    troubleSince_.reset();
    reported_ = false;
    return Notice::none;
  }
  if (!troubleSince_) troubleSince_ = now;
  if (reported_) return Notice::none;
  const bool gone = s.unreachable || s.blocked || s.state == "disconnected";
  if (!gone && now - *troubleSince_ < kGrace) return Notice::none;
  reported_ = true;
  return Notice::stopped;
}

}  // namespace app
