// The desktop webview shell: one native window showing the page carried in GUI mode's module, with
// the controller's operations callable from the page. Run takes over the process's main thread
// for the toolkit's event loop and returns when the application has quit.
//
// Threads: Run, the window and the page live on the main thread. Each bound operation runs on a
// worker thread of its own and may block; its result goes back to the page on the main thread.
// Menu callbacks and the start-up hook also run off the main thread. Context's operations may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/assets.h"
#include "shell/tray.h"

namespace shell {

class SingleInstance;

// What the hooks and the controller need of a running shell.
class Context {
 public:
  virtual ~Context() = default;
  // Runs the before-close hook and, unless it vetoes, ends the event loop.
  virtual void Quit() = 0;
  // Opens the URL in the user's default browser.
  virtual void OpenURL(const std::string& url) = 0;
  // The tray indicator shows `view` from now on; nothing happens without one.
  virtual void SetTray(const TrayView& view) { (void)view; }
  // A desktop notification that replaces the last one this run showed.
  virtual void Notify(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
  // Whether the window is shown and holds the keyboard focus.
  virtual bool WindowFocused() { return false; }
  // Shows the window (also a hidden one) and brings it to the front.
  virtual void ShowWindow() {}
};

// The tray indicator of a run: its first view, and what its Connect/Disconnect item does (off the
// main thread). Its "Show window" item shows the window; its "Quit" item asks for a quit like the
// menu's quit item.
struct TrayOptions {
  bool enabled = false;
  TrayView initial;
  std::function<void()> onToggle;
};

struct MenuItem {
  std::string label;
  std::string accelerator;        // such as "cmdorctrl+q": Command on macOS, Ctrl elsewhere
  std::function<void()> onClick;  // runs off the main thread
};

// A submenu with items, or (editRole) the toolkit's standard Edit menu: undo, redo, cut, copy,
// paste, paste and match style, delete, select all, with their usual shortcuts.
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool editRole = false;
};

// One operation of the bound controller: takes the call's arguments as a JSON array, gives its
// JSON result (null when the operation has none), or an error whose text rejects the page's
// promise as a plain string.
using Operation = std::function<base::Result<base::Json>(const base::Json& args)>;

struct Binding {
  std::string name;  // the page calls window.qv.App.<name>(…)
  Operation call;
};

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;  // each on the 0 to 255 scale
};

// The macOS title bar and appearance; the Linux shell has no counterpart for them.
struct MacOptions {
  bool titlebarTransparent = false;
  bool hideTitle = false;
  bool fullSizeContent = false;
  bool toolbar = false;
  bool hideToolbarSeparator = false;
  std::string appearance;  // such as "NSAppearanceNameDarkAqua"
  bool webviewTransparent = false;
};

struct Options {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Colour background;
  Assets assets;  // the web root of the shell's own scheme; "/" gives index.html
  bool hideOnClose = false;
  std::vector<Submenu> menu;
  std::function<void(Context&)> onStartup;      // once, off the main thread, as the window opens
  std::function<bool(Context&)> onBeforeClose;  // on a quit request; true vetoes it
  std::function<void(Context&)> onShutdown;     // after the loop has ended, before Run returns
  std::vector<Binding> bind;
  MacOptions mac;
  TrayOptions tray;
  // The window starts hidden and the tray is the way to it. Without a tray host on the desktop
  // the window shows anyway, so the application is never out of reach.
  bool startHidden = false;
  // When set, a later start of the application knocking on it shows the window (also a hidden
  // one) instead of starting a second controller. Released when the loop ends.
  SingleInstance* instance = nullptr;
};

// Runs the window until the application quits; an error when the shell cannot start (for
// instance no display). Once per process. As soon as the loop has ended, the single-instance
// claim is released, so a new start gets a window of its own while this one finishes. Page calls
// still running then get at most 4 s, counted from the loop's end and shared with the shut-down
// hook; calls running past that are abandoned and their results dropped, so the bound
// operations' owner must not be destroyed before the process ends.
base::Status Run(const Options& options);

}  // namespace shell
