// Finding a working helper: the one of this run, else the installed daemon named by the
// preferences, else a fresh installation and a bounded wait for it to answer.
#include "app/helper_supervision.h"

#include <thread>

#include "app/app.h"
#include "base/rand_token.h"

namespace app {

bool helperVersionCompatible(const std::string& version) {
  for (const char* v : {"1", "0.15", "0.16", "0.17", "0.18", "0.19", "0.20"}) {
    if (version == v) return true;
  }
  return false;
}

std::string helperAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

std::shared_ptr<ipc::Client> App::helperClient() {
  std::lock_guard<std::mutex> lock(mu_);
  return helper_;
}

base::Result<std::shared_ptr<ipc::Client>> App::ensureHelper() {
  if (auto h = helperClient()) {
    if (h->Ping()) return h;
    std::lock_guard<std::mutex> lock(mu_);
    if (helper_ == h) helper_.reset();
  }
  return ensureDaemon();
}

base::Result<std::shared_ptr<ipc::Client>> App::ensureDaemon() {
  int port = 0;
  std::string token, version;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port = prefs_.helperPort;
    token = prefs_.helperToken;
    version = prefs_.helperVersion;
  }

  if (port != 0 && !token.empty() && helperVersionCompatible(version)) {
    auto c = std::make_shared<ipc::Client>(helperAddr(port), token);
    if (c->Ping()) {
      bool upgrade = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        helper_ = c;
        if (prefs_.helperVersion != kHelperVersion) {
          prefs_.helperVersion = std::string(kHelperVersion);
          upgrade = true;
        }
      }
      if (upgrade) savePrefs();
      return c;
    }
  }

  // A port and token once saved are used again; only missing ones are made.
  if (port == 0) {
    auto p = freePort();
    if (!p) return base::Error::Wrap("не удалось выделить порт", p.error());
    port = *p;
  }
  if (token.empty()) {
    auto t = base::randToken();
    if (!t) return t.error();
    token = *t;
  }
  auto exe = executablePath_();
  if (!exe) return exe.error();
  std::string addr = helperAddr(port);
  if (closing()) return base::Error(kClosing);  // no installation prompt after quit
  if (auto st = install_(*exe, addr, token); !st) {
    return base::Error::Wrap("не удалось установить службу (нужны права администратора)",
                             st.error());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.helperPort = port;
    prefs_.helperToken = token;
    prefs_.helperVersion = std::string(kHelperVersion);
  }
  savePrefs();
  return waitHelper(std::make_shared<ipc::Client>(addr, token));
}

base::Result<std::shared_ptr<ipc::Client>> App::waitHelper(std::shared_ptr<ipc::Client> c) {
  const auto end = std::chrono::steady_clock::now() + t_.helperWait;
  while (std::chrono::steady_clock::now() < end) {
    if (closing()) return base::Error(kClosing);  // the quit does not wait for this
    if (c->Ping()) {
      std::lock_guard<std::mutex> lock(mu_);
      helper_ = c;
      return c;
    }
    std::this_thread::sleep_for(t_.helperPace);
  }
  return base::Error("служебный процесс не запустился");
}

}  // namespace app
