// App's side of running in the background: start with the system, connect on start, and what
// the tray and the notices read (the page's language, the current server).
#include <cstdlib>
#include <functional>
#include <optional>

#include "app/app.h"
#include "app/autostart.h"

namespace app {

namespace {

// Getters and setters share state under mu_, so the page and the tray can call them from different
// threads. Setters of saved preferences release mu_ before savePrefs, which takes saveMu_ and then
// mu_ itself; calling it with mu_ held would deadlock. The start-at-login entry is written through
// this helper with neither lock held.
base::Status writeAutostart(const std::function<base::Status(bool)>& custom,
                            const std::function<base::Result<std::string>()>& executable, bool on) {
  if (custom) return custom(on);
  auto exe = executable();
  if (!exe) return exe.error();
  return setAutostart(on, *exe, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // An unset variable gives none and a set but empty one gives an empty string, so setAutostart
    // can tell them apart.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace

void App::keepAutostart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!prefs_.startAtLogin) return;
  }
  (void)writeAutostart(autostart_, executablePath_, true);
}

base::Status App::SetStartAtLogin(bool on) {
  base::Status st = writeAutostart(autostart_, executablePath_, on);
  if (!st) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.startAtLogin = on;
  }
  savePrefs();
  return base::ok();
}

void App::SetConnectOnStart(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.connectOnStart = on;
  }
  savePrefs();
}

void App::SetLanguage(const std::string& lang) {
  std::lock_guard<std::mutex> lock(mu_);
  // Any value but "ru" is stored as "en", so "de" or an empty string also gives "en".
  lang_ = lang == "ru" ? "ru" : "en";
}

std::string App::language() {
  std::lock_guard<std::mutex> lock(mu_);
  return lang_;
}

std::string App::currentServerName() {
  std::lock_guard<std::mutex> lock(mu_);
  const backend::Server* s = pickServerLocked(prefs_.lastServerID);
  // The name is copied into the result before the lock is released, so the pointer is not used
  // after that.
  return s != nullptr ? s->Name : "";
}

int64_t App::lastServerID() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_.lastServerID;
}

bool App::connectUnderWay() {
  std::lock_guard<std::mutex> lock(mu_);
  // With two requests under way, the end of one leaves the count at 1 and the answer stays true.
  return connectsSent_ > 0;
}

uint64_t App::sessionEpoch() {
  std::lock_guard<std::mutex> lock(mu_);
  return sessionEpoch_;
}

void App::SetStayConnected(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.stayConnected = on;
  }
  savePrefs();
}

bool App::stayConnected() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_.stayConnected;
}

bool App::connectOnStart() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_.connectOnStart;
}

}  // namespace app
