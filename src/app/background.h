// The application outside its window: the tray indicator and the desktop notices, fed by a
// status poll of their own once a second (the window may be hidden, and its page with it), the
// tray's Connect/Disconnect item, and the connect at start when the preferences ask for it.
//
// Threads: Start and Stop come from the shell's start-up and shut-down hooks; the poll runs on a
// thread of its own, the toggle on the shell's worker threads, the connect at start on a thread
// of its own. Everything they share sits in one state block behind one lock, which is never held
// across a controller call; a poll that is still waiting on the helper when Stop returns ends by
// itself later and touches neither the shell's context nor this object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "shell/shell.h"

namespace app {

class Background {
 public:
  explicit Background(App& app, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The indicator before the first poll.
  shell::TrayView initialView();
  void Start(shell::Context& ctx);
  // After it the shell's context is no longer used. Bounded: it does not wait for a poll that
  // hangs on the helper.
  void Stop();
  // The tray's Connect/Disconnect: undoes what is up or under way, else connects to the last
  // server. A failed connect becomes a notice with the controller's error text.
  void Toggle();

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::thread connectAtStart_;
};

// The language before the page says: Russian when the locale's language is Russian.
std::string systemLanguage(const EnvLookup& env);

}  // namespace app
