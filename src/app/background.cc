#include "app/background.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/notices.h"
#include "app/tray_view.h"

namespace app {

struct Background::State {
  explicit State(App& a, std::chrono::milliseconds p) : app(a), period(p) {}

  App& app;
  const std::chrono::milliseconds period;
  std::string fallbackLang;

  std::mutex mu;
  std::condition_variable wake;
  shell::Context* ctx = nullptr;  // null before Start and after Stop
  bool stopping = false;
  bool started = false;
  bool exited = false;  // the poll thread has ended
  StatusInfo last{"disconnected", 0, 0, 0};
  TrayBusy busy = TrayBusy::none;
  NoticeTracker tracker;
  // The session count at which a session was lost without the wish to stay connected.
  std::optional<uint64_t> givenUp;

  std::string lang() {
    std::string l = app.language();
    return l.empty() ? fallbackLang : l;
  }

  // The indicator from the last status; the controller is asked before the lock is taken. A
  // connect that the window started shows as one, as in the window.
  void publish() {
    std::string lang = this->lang(), server = app.currentServerName();
    const bool connecting = app.connectUnderWay();
    std::lock_guard<std::mutex> lock(mu);
    TrayBusy shown = busy == TrayBusy::none && connecting ? TrayBusy::connect : busy;
    if (ctx != nullptr) ctx->SetTray(trayView(last, shown, server, lang));
  }

  void notify(const NoticeText& n) {
    std::lock_guard<std::mutex> lock(mu);
    // The window in front already tells the story.
    if (ctx != nullptr && !ctx->WindowFocused()) ctx->Notify(n.title, n.body);
  }

  void pollOnce() {
    // The status request of a helper that brings a session up waits for it: say so first.
    if (app.connectUnderWay()) publish();
    // Read before the status: a connect or disconnect asked for while the status is on its
    // way makes what it says out of date.
    const uint64_t epoch = app.sessionEpoch();
    StatusInfo st = app.Status();
    Notice n = Notice::none;
    {
      std::lock_guard<std::mutex> lock(mu);
      last = st;
      n = tracker.Next(NoticeTracker::Clock::now(), st);
    }
    publish();
    if (n == Notice::stopped) notify(stoppedNotice(st, lang()));
    if (n == Notice::works) notify(worksNotice(app.currentServerName(), lang()));
    if (!helperLostSession(st)) return;
    const bool stay = app.stayConnected();
    bool lostForGood = false;
    {
      // Lost without the wish to stay connected, it stays lost, also when the wish comes
      // later: the user's next connect starts a new session.
      std::lock_guard<std::mutex> lock(mu);
      if (!stay) givenUp = epoch;
      lostForGood = givenUp == epoch;
    }
    if (!lostForGood && !app.connectUnderWay()) reconnect(epoch);
  }

  // A helper that came back (restarted, updated, replaced) without the session the user wants:
  // an older helper, or one that refused what it had kept. One that holds the kill switch and
  // retries by itself is left to it.
  static bool helperLostSession(const StatusInfo& st) {
    return st.wanted && st.state == "disconnected" && !st.unreachable && !st.blocked;
  }

  void reconnect(uint64_t epoch) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      busy = TrayBusy::connect;
    }
    publish();
    base::Status st = app.Reconnect(epoch);
    if (!st) notifyConnectFailed(st.error());
    {
      std::lock_guard<std::mutex> lock(mu);
      busy = TrayBusy::none;
    }
    publish();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      lock.unlock();
      pollOnce();
      lock.lock();
      wake.wait_for(lock, period, [this] { return stopping; });
    }
    exited = true;
    wake.notify_all();
  }

  void connect() {
    base::Status st = app.Connect(app.lastServerID());
    if (!st) notifyConnectFailed(st.error());
  }

  void notifyConnectFailed(const base::Error& e) {
    const bool ru = lang() == "ru";
    notify({ru ? "Не удалось подключиться" : "Could not connect", e.message()});
  }
};

std::string systemLanguage(const EnvLookup& env) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    return v->rfind("ru", 0) == 0 ? "ru" : "en";
  }
  return "en";
}

Background::Background(App& app, std::chrono::milliseconds period)
    : s_(std::make_shared<State>(app, period)) {
  s_->fallbackLang = systemLanguage([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

Background::~Background() {
  Stop();
  if (connectAtStart_.joinable()) connectAtStart_.join();
}

shell::TrayView Background::initialView() {
  return trayView(StatusInfo{"disconnected", 0, 0, 0}, TrayBusy::none, "", s_->lang());
}

void Background::Start(shell::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->ctx != nullptr || s_->stopping) return;
    s_->ctx = &ctx;
    s_->started = true;
  }
  std::thread([s = s_] { s->run(); }).detach();
  if (s_->app.connectOnStart()) {
    connectAtStart_ = std::thread([s = s_] {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->busy = TrayBusy::connect;
      }
      s->publish();
      s->connect();
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->busy = TrayBusy::none;
      }
      s->publish();
    });
  }
}

void Background::Stop() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->ctx = nullptr;
  s_->stopping = true;
  s_->wake.notify_all();
  // A poll in the middle of a status request is not waited for long; it ends by itself.
  if (!s_->started) return;
  s_->wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return s_->exited; });
}

void Background::Toggle() {
  bool disconnect = false;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->busy != TrayBusy::none || s_->stopping) return;
    const StatusInfo& st = s_->last;
    disconnect = st.state == "connected" || st.state == "connecting" || st.blocked;
    s_->busy = disconnect ? TrayBusy::disconnect : TrayBusy::connect;
  }
  s_->publish();
  if (disconnect) {
    (void)s_->app.Disconnect();  // the next poll shows the real state
  } else {
    s_->connect();
  }
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->busy = TrayBusy::none;
  }
  s_->pollOnce();
}

}  // namespace app
