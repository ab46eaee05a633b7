// Finding a working helper: the one of this run, else the installed daemon named by the
// preferences, else a fresh installation and a bounded wait for it to answer.
#include "app/helper_supervision.h"

#include <thread>

#include "app/app.h"
#include "base/rand_token.h"

namespace app {

bool helperVersionCompatible(const std::string& version) { return version == kHelperVersion; }

namespace {

// A helper that answers 503 is alive, only busy for now.
bool busyAnswer(const base::Error& e) {
  const auto* s = e.As<ipc::HelperStatus>();
  return s != nullptr && s->code == 503;
}

// Pings, and while the helper answers busy pings again at `pace` until `wait` has passed; the
// last ping's result.
base::Status pingThroughBusy(ipc::Client& c, std::chrono::milliseconds wait,
                             std::chrono::milliseconds pace) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto st = c.Ping();
    if (st || !busyAnswer(st.error()) || std::chrono::steady_clock::now() >= end) return st;
    std::this_thread::sleep_for(pace);
  }
}

}  // namespace

std::shared_ptr<ipc::Client> App::helperClient() {
  std::lock_guard<std::mutex> lock(mu_);
  return helper_;
}

base::Result<std::shared_ptr<ipc::Client>> App::ensureHelper() {
  if (auto h = helperClient()) {
    auto st = pingThroughBusy(*h, t_.helperWait, t_.helperPace);
    if (st) return h;
    // Busy is not dead: a helper that keeps answering 503 is never reinstalled for that alone.
    if (busyAnswer(st.error())) return st.error();
    std::lock_guard<std::mutex> lock(mu_);
    if (helper_ == h) helper_.reset();
  }
  return ensureDaemon();
}

base::Result<std::shared_ptr<ipc::Client>> App::ensureDaemon() {
  std::string token, version;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = prefs_.helperToken;
    version = prefs_.helperVersion;
  }

  // The client checks who listens on the socket before it sends the token: a socket held by
  // anyone but root is refused like a silent one, and the installation replaces it.
  if (!token.empty() && helperVersionCompatible(version)) {
    auto c = std::make_shared<ipc::Client>(helperAddress_, token);
    auto st = pingThroughBusy(*c, t_.helperWait, t_.helperPace);
    if (!st && busyAnswer(st.error())) return st.error();
    if (st) {
      std::lock_guard<std::mutex> lock(mu_);
      helper_ = c;
      return c;
    }
  }

  // The token is new at every installation, so one that leaked before is worth nothing
  // afterwards.
  {
    auto t = base::randToken();
    if (!t) return t.error();
    token = *t;
  }
  auto exe = executablePath_();
  if (!exe) return exe.error();
  if (closing()) return base::Error(kClosing);  // no installation prompt after quit
  if (auto st = install_(*exe, helperAddress_, token); !st) {
    return base::Error::Wrap("не удалось установить службу (нужны права администратора)",
                             st.error());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.helperPort = 0;
    prefs_.helperToken = token;
    prefs_.helperVersion = std::string(kHelperVersion);
  }
  savePrefs();
  return waitHelper(std::make_shared<ipc::Client>(helperAddress_, token));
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
