// The status indicator in the desktop's tray (Linux: a StatusNotifierItem; macOS: an item in the
// menu bar): an icon for the tunnel's state and a small menu — the state as a line, connect or
// disconnect, the current server, show the window, quit. The shell makes it on its main thread
// when Options::tray is set; the controller's side fills it through Context::SetTray.
//
// Without a tray host on the desktop the indicator is simply not seen, and the window stays the
// way to the application (Hosted() says which case it is).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

enum class TrayIcon { disconnected, connecting, protectedOn, trouble };

// Everything the indicator shows; the texts come in the user's language.
struct TrayView {
  TrayIcon icon = TrayIcon::disconnected;
  std::string title;      // the indicator's name and tooltip
  std::string stateLine;  // the first line of the menu, not clickable
  std::string toggle;     // "Connect" or "Disconnect"
  bool toggleEnabled = true;
  std::string server;  // the current server's line; empty: none is shown
  std::string show;    // "Show window"
  std::string quit;    // "Quit"

  bool operator==(const TrayView&) const = default;
};

// The icon's name in the indicator's own icon folder, and its drawing (SVG, 22 by 22 units).
std::string_view trayIconName(TrayIcon icon);
std::string_view trayIconSVG(TrayIcon icon);

// The platform's indicator. Made, updated and destroyed on the main thread; its actions are
// called there too.
class Tray {
 public:
  struct Actions {
    std::function<void()> toggle;
    std::function<void()> show;
    std::function<void()> quit;
  };
  virtual ~Tray() = default;
  virtual void Update(const TrayView& view) = 0;
  // Whether a tray host on the desktop shows the indicator.
  virtual bool Hosted() const = 0;

  // The indicator, or null when the platform cannot make one at all (then the window is the
  // only way to the application, as without a tray host).
  static std::unique_ptr<Tray> Create(const TrayView& view, Actions actions);
};

}  // namespace shell
