// App: the GUI's controller. The shell binds its operations for the page; each call runs on a
// worker thread of its own and may block (control plane, helper, probes, installation), so any
// operations may run at the same time. The controller keeps the remote configuration and server
// list, the preferences and the client of the privileged helper.
//
// Lock discipline: mu_ guards every field and is held only to read or change them, never across a
// network request, a helper request, a probe, the installation, a sleep or a wait. Preference
// saves are put in order by a lock of their own (saveMu_), taken after mu_ is released.
//
// Dependencies come in through AppDeps, so tests can hand it a local control plane, a fake or real
// installer, the executable to install and shorter waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/prefs.h"
#include "backend/client.h"
#include "base/json.h"
#include "base/result.h"
#include "elevate/elevate.h"
#include "ipc/client.h"
#include "shell/shell.h"

namespace app {

// The error of an operation that the shut-down stopped before it changed anything.
inline constexpr char kClosing[] = "приложение закрывается";

struct BootstrapResult {
  backend::AppConfig config;
  std::optional<backend::ServerList> servers;  // none: no list was ever fetched
  bool adBlock = false;
  int64_t lastServerID = 0;
  std::string platform, version, error;
  bool killSwitch = false;
  bool allowLAN = true;
  bool startAtLogin = false;
  bool connectOnStart = false;
  bool stayConnected = false;
  bool bypassRemote = true;
  std::vector<BypassEntry> bypassUser;
};
// "config","servers" (null when none),"ad_block","last_server_id","platform","version","error",
// "kill_switch","allow_lan","start_at_login","connect_on_start","stay_connected","bypass_remote",
// "bypass_user".
base::Json toJSON(const BootstrapResult& r);

struct StatusInfo {
  std::string state;
  int64_t since = 0;
  uint64_t rxBytes = 0, txBytes = 0;
  // The kill switch holds traffic back: the helper says the tunnel stopped, or a helper that
  // connected with the kill switch on no longer answers.
  bool blocked = false;
  // The helper's health of the connected tunnel ("ok", "no_network", "recovering",
  // "server_unreachable"); empty when it gives none.
  std::string health{};
  // Not for the page: the helper of this run did not answer the status request.
  bool unreachable = false;
  // Not for the page: the last connect of this run succeeded and no disconnect followed.
  bool wanted = false;
};
// "state","since","rx_bytes","tx_bytes", "blocked" only when true, "health" only when known.
base::Json toJSON(const StatusInfo& s);

// Waits and limits; the defaults are the product's.
struct AppTimings {
  std::chrono::milliseconds bootstrapLimit{15000};  // covers both fetches of Bootstrap
  std::chrono::milliseconds callLimit{12000};       // other control-plane calls
  int pingLimitMs = 2000;                           // each latency probe
  std::chrono::milliseconds helperWait{30000};      // for a fresh helper to answer
  std::chrono::milliseconds helperPace{300};        // between its pings
  std::chrono::milliseconds shutdownWait{4000};     // for the disconnect at quit
  std::chrono::milliseconds quitDelay{500};         // from a successful update to the quit
};

struct AppDeps {
  std::unique_ptr<backend::Client> cp;
  elevate::Installer install;                                 // empty: elevate::InstallDaemon
  std::function<base::Result<std::string>()> executablePath;  // empty: the running executable
  std::function<base::Status(backend::Client&)> selfUpdate;   // empty: app::selfUpdate
  std::function<std::string()> prefsPath;                     // empty: app::prefsPath()
  // The helper's control address: empty, the system's socket (ipc::defaultHelperAddress()).
  std::string helperAddress;
  // Writes (true) or removes (false) the start-at-login entry; empty: app::setAutostart for the
  // running executable.
  std::function<base::Status(bool on)> autostart;
  // The folders of the installed applications, the user's own first; empty: the XDG ones.
  std::vector<std::string> applicationFolders;
  AppTimings timings;
};

class App {
 public:
  explicit App(AppDeps deps);
  ~App();  // waits for the delayed quit of UpdateApp, if one is pending
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Operations the page calls
  BootstrapResult Bootstrap();
  base::Result<backend::ServerList> RefreshServers();
  base::Json PingAll();  // {"<id>": ms or -1, ...}
  base::Status Connect(int64_t serverID);
  base::Status Disconnect();
  StatusInfo Status();
  void SetAdBlock(bool on);
  // Both apply from the next connect on, like the ad blocking.
  void SetKillSwitch(bool on);
  void SetAllowLAN(bool on);
  base::Status SubmitSupport(const std::string& message);
  base::Result<backend::TicketList> SupportHistory();
  void OpenURL(const std::string& url);
  base::Status UpdateApp();
  // Writes or removes the entry that starts the application hidden at login, and keeps the
  // choice; an entry that cannot be written is an error and the choice stays as it was.
  base::Status SetStartAtLogin(bool on);
  // With start with the system on, writes the entry again for the running executable (an update
  // or a move of the application changes its path); a failure is left for the next start.
  void keepAutostart();
  // Connect to the last server when the application starts.
  void SetConnectOnStart(bool on);
  // Ask the helper to keep the session across its restarts; sent with the next connect.
  void SetStayConnected(bool on);
  // The page's language ("ru" or "en"), for the tray and the notices.
  void SetLanguage(const std::string& lang);
  // Apps outside the tunnel (Linux): {"supported": bool, "apps": [{"id", "name", "outside"}]},
  // the installed apps by name; a picked app no longer installed is listed by its id.
  base::Json OutsideApps();
  // Writes (true) or removes (false) the app's "Name (outside VPN)" entry in the user's
  // applications folder and keeps the choice; a failure is an error and nothing is kept.
  base::Status SetOutsideApp(const std::string& id, bool on);

  // What bypasses the tunnel (app_bypass.cc). Each change is saved, then given to a running
  // session at once, without a reconnect (flows already open keep their way); a session that
  // did not take it is an error saying so, and the change stays saved for the next connect.
  // The service's country list goes direct while on.
  base::Status SetBypassRemote(bool on);
  // Adds one of the user's exceptions: kind "domain" or "network", way "direct" or "tunnel";
  // a value that is not a site or a network, or one already listed, is an error and changes
  // nothing. The list after the change.
  base::Result<std::vector<BypassEntry>> AddBypassEntry(const std::string& kind,
                                                        const std::string& value,
                                                        const std::string& way);
  // Removes the exception of that kind and value (written in any form the add takes); one
  // that is not listed changes nothing. The list after the change.
  base::Result<std::vector<BypassEntry>> RemoveBypassEntry(const std::string& kind,
                                                           const std::string& value);

  // ---- For the tray and the notices
  std::string language();
  // The name of the server a connect without a choice would take; empty without a list.
  std::string currentServerName();
  // The server id the last connect used (the page's start-up selection).
  int64_t lastServerID();
  // Whether the preferences ask for a connect at start.
  bool connectOnStart();
  // Whether the preferences ask to stay connected.
  bool stayConnected();
  // A connect request is with the helper now (the page's or the tray's); the helper answers
  // status requests only once it has finished.
  bool connectUnderWay();
  // Counts the connects and disconnects asked for. A decision taken on a status read at one
  // count is out of date once the count has moved on.
  uint64_t sessionEpoch();
  // Connects to the last server again, as Connect does, unless a connect or a disconnect was
  // asked for since `epoch` was read: then nothing is sent and the answer is ok.
  base::Status Reconnect(uint64_t epoch);

  // ---- Lifecycle hooks and the quit request
  void startup(shell::Context& ctx);
  bool beforeClose(shell::Context& ctx);
  // Once it has begun, no operation starts a helper request that changes the machine's state:
  // a Connect still waiting for its helper returns an error, and the disconnect sent here
  // follows a connect request already under way instead of racing it.
  void shutdown(shell::Context& ctx);
  void quitNow();

  // ---- For tests: copies of state taken under the lock.
  Prefs prefsSnapshot();
  bool helperKnown();

 private:
  // Preferences (prefs.h holds the record and the file).
  void loadPrefsLocked();
  void savePrefs();
  std::string installID();

  // Helper supervision.
  base::Result<std::shared_ptr<ipc::Client>> ensureHelper();
  base::Result<std::shared_ptr<ipc::Client>> ensureDaemon();
  base::Result<std::shared_ptr<ipc::Client>> waitHelper(std::shared_ptr<ipc::Client> c);

  const backend::Server* pickServerLocked(int64_t id) const;
  // The connect record's "bypass" from the configuration and the preferences held.
  session::Bypass bypassRulesLocked() const;
  // Hands the rules now held to the session of this run, if one is up; the error says the
  // change was saved but not applied.
  base::Status applyBypass();
  // Connect, and with `epoch` only while no connect or disconnect was asked for since.
  base::Status connectTo(int64_t serverID, std::optional<uint64_t> epoch);
  std::shared_ptr<ipc::Client> helperClient();
  // Whether the shut-down has begun; its error for an operation that may not go on.
  bool closing();

  std::unique_ptr<backend::Client> cp_;
  elevate::Installer install_;
  std::function<base::Result<std::string>()> executablePath_;
  std::string helperAddress_;
  std::function<base::Status(backend::Client&)> selfUpdate_;
  std::function<std::string()> prefsPathFn_;
  AppTimings t_;

  std::mutex mu_;
  shell::Context* ctx_ = nullptr;        // guarded by mu_; set by startup, cleared by shutdown
  std::shared_ptr<ipc::Client> helper_;  // guarded by mu_
  backend::AppConfig cfg_;               // guarded by mu_
  backend::ServerList servers_;          // guarded by mu_
  bool serversFetched_ = false;          // guarded by mu_
  Prefs prefs_;                          // guarded by mu_
  std::string prefPath_;                 // guarded by mu_
  // The helper was last told to connect with the kill switch on, and not to disconnect since.
  bool killSwitchSession_ = false;  // guarded by mu_
  // The last connect succeeded and no disconnect was asked for since.
  bool sessionWanted_ = false;  // guarded by mu_
  uint64_t sessionEpoch_ = 0;   // guarded by mu_; see sessionEpoch()
  std::string lang_;            // guarded by mu_; the page's language, empty until it says
  // Where the start-at-login entry goes and what it runs; tests give their own.
  std::function<base::Status(bool on)> autostart_;
  std::vector<std::string> appFolders_;  // set once in the constructor
  bool closing_ = false;            // guarded by mu_; set when the shut-down begins
  int connectsSent_ = 0;            // guarded by mu_; /connect requests under way
  std::condition_variable connectsDone_;
  std::atomic<bool> updating_{false};  // an update runs (or ran and the quit follows)

  std::mutex saveMu_;  // orders the writing of the preferences file
  // Orders the rule changes sent to the helper: each sends the rules held when it is its turn,
  // so the helper always ends with the newest ones, whatever order the page's calls ran in.
  std::mutex bypassSendMu_;
  uint64_t bypassGen_ = 0;  // guarded by mu_; counts the changes of what bypasses the tunnel

  // The delayed quit after an update: a thread of its own, joined by the destructor.
  std::mutex quitMu_;
  std::condition_variable quitCv_;
  bool destroying_ = false;              // guarded by quitMu_
  std::vector<std::thread> quitTimers_;  // guarded by quitMu_
};

// The product's controller over the given control-plane client.
std::unique_ptr<App> NewApp(std::unique_ptr<backend::Client> cp);
// The same with every dependency given.
std::unique_ptr<App> NewApp(AppDeps deps);

}  // namespace app
