#include "app/app.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/helper_supervision.h"
#include "app/outside_entries.h"
#include "app/platform.h"
#include "app/self_update.h"
#include "app/version.h"
#include "backend/text.h"
#include "probe/ping.h"

namespace app {
namespace {

constexpr const char* kNoService =
    "Не удалось связаться с сервером. Проверьте подключение к интернету.";
constexpr const char* kUpdateBusy = "обновление уже выполняется";

// Unicode code points of a UTF-8 text.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

base::Json toJSON(const BootstrapResult& r) {
  base::Json j = base::Json::object();
  j["config"] = backend::toJSON(r.config);
  j["servers"] = r.servers ? backend::toJSON(*r.servers) : base::Json(nullptr);
  j["ad_block"] = r.adBlock;
  j["last_server_id"] = r.lastServerID;
  j["platform"] = r.platform;
  j["version"] = r.version;
  j["error"] = r.error;
  j["kill_switch"] = r.killSwitch;
  j["allow_lan"] = r.allowLAN;
  j["start_at_login"] = r.startAtLogin;
  j["connect_on_start"] = r.connectOnStart;
  j["stay_connected"] = r.stayConnected;
  j["bypass_remote"] = r.bypassRemote;
  j["bypass_user"] = toJSON(r.bypassUser);
  return j;
}

base::Json toJSON(const StatusInfo& s) {
  base::Json j = base::Json::object();
  j["state"] = s.state;
  j["since"] = s.since;
  j["rx_bytes"] = s.rxBytes;
  j["tx_bytes"] = s.txBytes;
  if (s.blocked) j["blocked"] = true;  // only then, so other answers stay as they were
  if (!s.health.empty()) j["health"] = s.health;
  return j;
}

App::App(AppDeps deps)
    : cp_(std::move(deps.cp)),
      install_(std::move(deps.install)),
      executablePath_(std::move(deps.executablePath)),
      helperAddress_(deps.helperAddress.empty() ? ipc::defaultHelperAddress()
                                                : std::move(deps.helperAddress)),
      selfUpdate_(std::move(deps.selfUpdate)),
      prefsPathFn_(std::move(deps.prefsPath)),
      t_(deps.timings),
      autostart_(std::move(deps.autostart)),
      appFolders_(std::move(deps.applicationFolders)) {
  if (appFolders_.empty()) {
    appFolders_ = applicationFolders([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
  }
  if (!install_) install_ = elevate::InstallDaemon;
  if (!executablePath_) executablePath_ = [] { return executablePath(); };
  if (!selfUpdate_) selfUpdate_ = [](backend::Client& cp) { return selfUpdate(cp); };
  if (!prefsPathFn_) prefsPathFn_ = [] { return prefsPath(); };
}

App::~App() {
  std::vector<std::thread> timers;
  {
    std::lock_guard<std::mutex> lock(quitMu_);
    destroying_ = true;
    timers.swap(quitTimers_);
  }
  quitCv_.notify_all();
  for (auto& t : timers) t.join();
}

std::unique_ptr<App> NewApp(std::unique_ptr<backend::Client> cp) {
  AppDeps deps;
  deps.cp = std::move(cp);
  return NewApp(std::move(deps));
}

std::unique_ptr<App> NewApp(AppDeps deps) { return std::make_unique<App>(std::move(deps)); }

// ---- Lifecycle

void App::startup(shell::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  ctx_ = &ctx;
  prefPath_ = prefsPathFn_();
  loadPrefsLocked();
}

bool App::beforeClose(shell::Context&) { return false; }

void App::shutdown(shell::Context&) {
  std::shared_ptr<ipc::Client> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = nullptr;  // the shell's context ends with its run
    closing_ = true;
    h = helper_;
  }
  if (!h) return;
  // The request may outlast the wait (a helper that does not answer): the task owns everything
  // it uses, and its result is not needed. A connect request already sent goes first, so the
  // helper does not take the disconnect before it and connect behind the user's back; it gets
  // most of the wait, and the disconnect is sent anyway when it takes longer.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const auto end = std::chrono::steady_clock::now() + t_.shutdownWait;
  const auto connectsBy = std::chrono::steady_clock::now() + t_.shutdownWait * 3 / 4;
  {
    std::unique_lock<std::mutex> lock(mu_);
    connectsDone_.wait_until(lock, connectsBy, [this] { return connectsSent_ == 0; });
  }
  std::thread([h, done] {
    (void)h->Disconnect();
    std::lock_guard<std::mutex> lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mu);
  done->cv.wait_until(lock, end, [&] { return done->done; });
}

bool App::closing() {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

void App::quitNow() {
  shell::Context* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx = ctx_;
  }
  if (ctx != nullptr) ctx->Quit();
}

// ---- Control plane

BootstrapResult App::Bootstrap() {
  auto ctx = backend::Context::withTimeout(t_.bootstrapLimit);
  (void)installID();
  auto cfg = cp_->Config(ctx);
  auto servers = cp_->Servers(ctx);

  BootstrapResult r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cfg) cfg_ = *cfg;
    if (servers) {
      servers_ = *servers;
      serversFetched_ = true;
    }
    r.config = cfg_;
    if (serversFetched_) r.servers = servers_;
    r.adBlock = prefs_.adBlock;
    r.lastServerID = prefs_.lastServerID;
    r.killSwitch = prefs_.killSwitch;
    r.allowLAN = prefs_.allowLAN;
    r.startAtLogin = prefs_.startAtLogin;
    r.connectOnStart = prefs_.connectOnStart;
    r.stayConnected = prefs_.stayConnected;
    r.bypassRemote = prefs_.bypassRemote;
    r.bypassUser = prefs_.bypassUser;
  }
  if (!cfg && !servers) r.error = kNoService;
  r.platform = buildOS();
  r.version = kAppVersion;
  return r;
}

base::Result<backend::ServerList> App::RefreshServers() {
  auto ctx = backend::Context::withTimeout(t_.callLimit);
  auto servers = cp_->Servers(ctx);
  if (!servers) return servers.error();
  std::lock_guard<std::mutex> lock(mu_);
  servers_ = *servers;
  serversFetched_ = true;
  return *servers;
}

base::Json App::PingAll() {
  std::vector<backend::Server> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (servers_) list = *servers_;
  }
  std::mutex tableMu;
  std::vector<std::pair<int64_t, int64_t>> table;  // guarded by tableMu
  std::vector<std::thread> probes;
  probes.reserve(list.size());
  for (const auto& s : list) {
    probes.emplace_back([&, id = s.ID, host = s.Host, port = s.Port] {
      int64_t ms = probe::Ping(host, port, t_.pingLimitMs);
      std::lock_guard<std::mutex> lock(tableMu);
      table.emplace_back(id, ms);
    });
  }
  for (auto& t : probes) t.join();

  base::Json out = base::Json::object();
  for (const auto& s : list) {  // in the list's order, whatever order the probes ended in
    for (const auto& [id, ms] : table) {
      if (id == s.ID) out[std::to_string(id)] = ms;
    }
  }
  return out;
}

void App::SetAdBlock(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.adBlock = on;
  }
  savePrefs();
}

base::Json App::OutsideApps() {
  base::Json out{{"supported", std::string(buildOS()) == "linux"}, {"apps", base::Json::array()}};
  if (!out["supported"].get<bool>()) return out;
  const std::vector<std::string> picked = prefsSnapshot().outsideApps;
  std::vector<std::string> listed;
  for (const DesktopApp& a : installedApps(appFolders_)) {
    bool on = std::find(picked.begin(), picked.end(), a.id) != picked.end();
    out["apps"].push_back({{"id", a.id}, {"name", a.name}, {"outside", on}});
    listed.push_back(a.id);
  }
  for (const auto& id : picked) {
    if (std::find(listed.begin(), listed.end(), id) == listed.end()) {
      out["apps"].push_back({{"id", id}, {"name", id}, {"outside", true}});
    }
  }
  return out;
}

base::Status App::SetOutsideApp(const std::string& id, bool on) {
  if (std::string(buildOS()) != "linux") return base::Error("not available on this system");
  const std::string& userFolder = appFolders_.front();
  if (on) {
    auto exe = executablePath_();
    if (!exe) return exe.error();
    if (auto st = writeOutsideEntry(appFolders_, userFolder, id, *exe); !st) return st;
  } else if (auto st = removeOutsideEntry(userFolder, id); !st) {
    return st;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = prefs_.outsideApps;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    if (on) list.push_back(id);
  }
  savePrefs();
  return base::ok();
}

void App::SetKillSwitch(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.killSwitch = on;
  }
  savePrefs();
}

void App::SetAllowLAN(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.allowLAN = on;
  }
  savePrefs();
}

base::Status App::SubmitSupport(const std::string& message) {
  if (codePoints(backend::trimSpace(message)) < 10) {
    return base::Error("опишите проблему подробнее (хотя бы 10 символов)");
  }
  std::string id = installID();
  auto ctx = backend::Context::withTimeout(t_.callLimit);
  if (!cp_->SupportTicket(ctx, id, message)) {
    return base::Error("не удалось отправить обращение, попробуйте позже");
  }
  return base::ok();
}

base::Result<backend::TicketList> App::SupportHistory() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = prefs_.installID;
  }
  if (id.empty()) return backend::TicketList(std::vector<backend::SupportTicket>{});
  auto ctx = backend::Context::withTimeout(t_.callLimit);
  return cp_->SupportHistory(ctx, id);
}

void App::OpenURL(const std::string& url) {
  shell::Context* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx = ctx_;
  }
  if (ctx != nullptr) ctx->OpenURL(url);
}

base::Status App::UpdateApp() {
  // Both would use the same staging and old-version folders beside the installed one. After a
  // success the flag stays set: the quit follows, and the installed version is the new one.
  if (updating_.exchange(true)) return base::Error(kUpdateBusy);
  if (auto st = selfUpdate_(*cp_); !st) {
    updating_ = false;
    return st;
  }
  std::lock_guard<std::mutex> lock(quitMu_);
  if (destroying_) return base::ok();
  quitTimers_.emplace_back([this] {
    {
      std::unique_lock<std::mutex> lock(quitMu_);
      if (quitCv_.wait_for(lock, t_.quitDelay, [this] { return destroying_; })) return;
    }
    quitNow();
  });
  return base::ok();
}

// ---- The tunnel

const backend::Server* App::pickServerLocked(int64_t id) const {
  if (!servers_ || servers_->empty()) return nullptr;
  const auto& list = *servers_;
  if (id >= 0) {
    for (const auto& s : list) {
      if (s.ID == id) return &s;
    }
  }
  for (const auto& s : list) {
    if (s.IsDefault) return &s;
  }
  return &list.front();
}

base::Status App::Connect(int64_t serverID) { return connectTo(serverID, std::nullopt); }

base::Status App::Reconnect(uint64_t epoch) { return connectTo(lastServerID(), epoch); }

base::Status App::connectTo(int64_t serverID, std::optional<uint64_t> epoch) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A reconnect the user's own connect or disconnect overtook has nothing left to do.
    if (epoch && *epoch != sessionEpoch_) return base::ok();
    empty = !servers_ || servers_->empty();
  }
  if (empty) {
    if (auto r = RefreshServers(); !r) {
      return base::Error::WrapText("не удалось получить список серверов", r.error());
    }
  }

  backend::Server server;
  backend::AppConfig cfg;
  bool adBlock = false, killSwitch = false, allowLAN = true, stayConnected = false;
  session::Bypass bypassRules;
  uint64_t bypassGen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const backend::Server* s = pickServerLocked(serverID);
    if (s == nullptr) return base::Error("нет доступных серверов");
    server = *s;
    cfg = cfg_;
    adBlock = prefs_.adBlock;
    killSwitch = prefs_.killSwitch;
    allowLAN = prefs_.allowLAN;
    stayConnected = prefs_.stayConnected;
    bypassRules = bypassRulesLocked();
    bypassGen = bypassGen_;
    prefs_.lastServerID = server.ID;
  }
  savePrefs();

  auto helper = ensureHelper();
  if (!helper) return helper.error();

  // The connect record, from the server, the remote configuration and the preferences.
  session::Params p;
  p.host = server.Host;
  p.port = server.Port;
  p.uuid = server.UUID;
  p.publicKey = server.PublicKey;
  p.shortID = server.ShortID;
  p.serverName = server.ServerName;
  p.mtu = cfg.TunnelMTU;
  p.dns = cfg.DNSServers.value_or(std::vector<std::string>{});
  p.adBlock = adBlock;
  p.killSwitch = killSwitch;
  p.allowLAN = allowLAN;
  p.bypass = std::move(bypassRules);
  p.stayConnected = stayConnected;
  {
    // Checked and counted under one lock with the shut-down's flag: either the shut-down sees
    // this request under way and lets it go first, or this call sees the shut-down and stops.
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return base::Error(kClosing);
    // Checked again where the request is counted: a disconnect from here on follows it.
    if (epoch && *epoch != sessionEpoch_) return base::ok();
    ++connectsSent_;
    ++sessionEpoch_;
  }
  base::Status st = (*helper)->Connect(p);
  bool rulesChanged = false;
  {
    // A failed connect was rolled back by the helper, rules included.
    std::lock_guard<std::mutex> lock(mu_);
    killSwitchSession_ = st.ok() && killSwitch;
    sessionWanted_ = st.ok();
    ++sessionEpoch_;
    if (--connectsSent_ == 0) connectsDone_.notify_all();
    rulesChanged = bypassGen_ != bypassGen;
  }
  // A rule change made while the connect was under way was not sent (there was no session
  // yet): the session gets it now. The tunnel is up either way; a failure here is the change's.
  if (st.ok() && rulesChanged) return applyBypass();
  return st;
}

base::Status App::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessionWanted_ = false;
    ++sessionEpoch_;
  }
  auto h = helperClient();
  if (!h) return base::ok();
  base::Status st = h->Disconnect();
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = killSwitchSession_;
  }
  if (!st.ok() && held) {
    // The helper that holds the kill switch's rules is gone. A helper started again clears what
    // its journal lists, the rules included, before it answers.
    auto again = ensureHelper();
    if (!again) return again.error();
    st = (*again)->Disconnect();
  }
  if (st.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    killSwitchSession_ = false;
  }
  return st;
}

StatusInfo App::Status() {
  StatusInfo off{"disconnected", 0, 0, 0};
  auto h = helperClient();
  if (!h) {
    // Also while a connect looks for a new helper after the old one died: the wish stands.
    std::lock_guard<std::mutex> lock(mu_);
    off.wanted = sessionWanted_;
    return off;
  }
  auto st = h->Status();
  bool wanted = false;
  if (!st) {
    std::lock_guard<std::mutex> lock(mu_);
    off.blocked = killSwitchSession_;
    off.unreachable = true;
    off.wanted = sessionWanted_;
    return off;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    wanted = sessionWanted_;
  }
  return StatusInfo{st->state,   st->since,  st->rxBytes, st->txBytes,
                    st->blocked, st->health, false,       wanted};
}

}  // namespace app
