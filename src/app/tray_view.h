// What the tray indicator and the desktop notices say, from the controller's status and the
// page's language: pure functions, so every state's wording and icon is one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/tray.h"

namespace app {

// What the indicator's own Connect/Disconnect item has under way.
enum class TrayBusy { none, connect, disconnect };

// "ru" gives Russian; anything else English.
shell::TrayView trayView(const StatusInfo& status, TrayBusy busy, std::string_view server,
                         std::string_view lang);

// Whether the tunnel is up and carries traffic.
bool tunnelWorks(const StatusInfo& status);

struct NoticeText {
  std::string title, body;
};

// The notice that the tunnel stopped working, naming why as far as the status says.
NoticeText stoppedNotice(const StatusInfo& status, std::string_view lang);
// The notice that it works again, through `server` (may be empty).
NoticeText worksNotice(std::string_view server, std::string_view lang);

}  // namespace app
