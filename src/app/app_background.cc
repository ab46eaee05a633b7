// App's side of running in the background: start with the system, connect on start, and what
// the tray and the notices read (the page's language, the current server).
#include <cstdlib>
#include <optional>

#include "app/app.h"
#include "app/autostart.h"

namespace app {

base::Status App::SetStartAtLogin(bool on) {
  base::Status st = base::ok();
  if (autostart_) {
    st = autostart_(on);
  } else {
    auto exe = executablePath_();
    if (!exe) return exe.error();
    st = setAutostart(on, *exe, [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
  }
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
  lang_ = lang == "ru" ? "ru" : "en";
}

std::string App::language() {
  std::lock_guard<std::mutex> lock(mu_);
  return lang_;
}

std::string App::currentServerName() {
  std::lock_guard<std::mutex> lock(mu_);
  const backend::Server* s = pickServerLocked(prefs_.lastServerID);
  return s != nullptr ? s->Name : "";
}

int64_t App::lastServerID() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_.lastServerID;
}

bool App::connectOnStart() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_.connectOnStart;
}

}  // namespace app
