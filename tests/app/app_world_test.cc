// The controller driven directly, as the page would, in the namespace world of app_world.sh: the
// local control-plane service over real HTTPS, the real helper installed by the real Linux
// installation (the path without systemd, with the state, log and temporary folders of the test),
// a real REALITY/VLESS server and a web server reachable only through the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/helper_supervision.h"
#include "app/prefs.h"
#include "base/format.h"
#include "base/run.h"
#include "elevate/elevate_linux.h"
#include "fake_tools.h"
#include "ipc/client.h"
#include "local_api.h"
#include "loopback_port.h"
#include "probe/ping.h"
#include "status_assertions.h"
#include "test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Json = base::Json;
using testing::HasSubstr;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using testsupport::readFile;

class NullContext : public shell::Context {
 public:
  void Quit() override {}
  void OpenURL(const std::string&) override {}
};

// curl of the world's web page from the client namespace; the body, or empty on failure.
std::string fetchPage() {
  base::RunOptions o;
  o.limit = seconds(20);
  o.log = [](std::string_view) {};
  auto out = base::run("curl", {"-sS", "--max-time", "10", env("QV_WEB_URL")}, o);
  return out.err ? "" : out.output;
}

class AppWorld : public testing::Test {
 protected:
  void SetUp() override {
    if (env("QV_WORLD").empty()) GTEST_SKIP() << "runs inside app_world.sh";
    std::string t = (fs::temp_directory_path() / "qv-app-world-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    // The installation's system folders under a root of the test's own (no systemd there).
    paths_.root = (dir_ / "root").string();
    fs::create_directories(paths_.root);
    fs::permissions(paths_.root, fs::perms(0755));
    ::setenv("QV_INSTALL_ROOT", paths_.root.c_str(), 1);
    // The helper it starts inherits this: its session journal stays in the test's root too.
    ::setenv("QUORVANTIS_STATE_DIR", paths_.stateDir().c_str(), 1);
    ASSERT_OK(ca_);
    Json vpn = Json{{"id", 1},
                    {"name", "World"},
                    {"country", "Local"},
                    {"flag", ""},
                    {"is_default", true},
                    {"online", true},
                    {"host", env("QV_VPN_HOST")},
                    {"port", std::atoi(env("QV_VPN_PORT").c_str())},
                    {"uuid", env("QV_VPN_UUID")},
                    {"public_key", env("QV_VPN_PUBLIC_KEY")},
                    {"short_id", env("QV_VPN_SHORT_ID")},
                    {"server_name", "www.demo.test"}};
    Json refusing = vpn;
    refusing["id"] = 2;
    refusing["is_default"] = false;
    refusing["port"] = 444;
    Json blackHole = refusing;
    blackHole["id"] = 3;
    blackHole["host"] = env("QV_BLACK_HOLE");
    blackHole["port"] = 443;
    Json data = {
        {"config",
         {{"tunnel_mtu", 1400}, {"dns_servers", {"10.201.3.2"}}, {"desktop_version", "0.23"}}},
        {"servers", {vpn, refusing, blackHole}},
        {"reply_after_seconds", 0}};
    api_ = std::make_unique<testsupport::LocalAPI>(QV_DEVSERVICE_BIN, ca_, data, dir_ / "api");
    ASSERT_OK(*api_);
  }

  void TearDown() override {
    ::unsetenv("QV_INSTALL_ROOT");
    ::unsetenv("QUORVANTIS_STATE_DIR");
    apps_.clear();
    // The helpers this test installed; app_world.sh kills whatever else is left in the namespace.
    for (pid_t pid : helpers_) ::kill(pid, SIGKILL);
    api_.reset();
    ::unsetenv("QUORVANTIS_STATE_DIR");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::unique_ptr<backend::Client> client(const std::string& host) {
    backend::Settings s;
    s.primaryHost = host;
    s.pinnedAddress = "127.0.0.1";
    s.pinnedPort = std::to_string(testsupport::freeLoopbackPort());
    s.caFile = ca_.caFile();
    return std::make_unique<backend::Client>(s);
  }

  // A controller as the GUI makes it, with the real installer; `installs` counts its runs.
  App& makeApp(const std::string& host = "", AppTimings timings = {}) {
    AppDeps d;
    d.cp = client(host.empty() ? api_->host() : host);
    d.install = [this](const std::string& exe, const std::string& addr, const std::string& token) {
      ++installs_;
      auto st = elevate::installDaemonLinux(paths_, exe, addr, token);
      if (fs::exists(paths_.pidPath())) {
        helpers_.push_back(static_cast<pid_t>(std::atoi(readFile(paths_.pidPath()).c_str())));
      }
      return st;
    };
    d.executablePath = [] { return base::Result<std::string>(env("QV_BINARY")); };
    d.prefsPath = [this] { return (dir_ / "prefs.json").string(); };
    d.helperAddress = helperAddress();
    d.timings = timings;
    apps_.push_back(NewApp(std::move(d)));
    apps_.back()->startup(ctx_);
    return *apps_.back();
  }

  Prefs prefsOnDisk() {
    Prefs p;
    if (auto text = readPrefsFile((dir_ / "prefs.json").string())) decodePrefs(*text, p);
    return p;
  }
  pid_t helperPid() { return static_cast<pid_t>(std::atoi(readFile(paths_.pidPath()).c_str())); }

  // The control socket below the installation's root, where the installer puts it.
  std::string helperAddress() const { return "unix:" + paths_.root + "/run/quorvantis/helper.sock"; }

  // The helper's own view, asked with the saved token.
  std::string helperState() {
    Prefs p = prefsOnDisk();
    ipc::Client c(helperAddress(), p.helperToken);
    auto st = c.Status();
    return st ? st->state : "no answer: " + st.error().message();
  }

  testsupport::TestCA ca_;
  fs::path dir_;
  elevate::LinuxPaths paths_;
  std::unique_ptr<testsupport::LocalAPI> api_;
  NullContext ctx_;
  std::atomic<int> installs_{0};
  std::vector<pid_t> helpers_;
  std::vector<std::unique_ptr<App>> apps_;
};

TEST_F(AppWorld, ConnectInstallsTheHelperAndCarriesAPageThroughTheTunnel) {
  App& a = makeApp();
  Json boot = toJSON(a.Bootstrap());
  ASSERT_EQ(boot["error"], "") << boot.dump();
  ASSERT_EQ(boot["servers"].size(), 3u);
  ASSERT_EQ(fetchPage(), "") << "the router lets the client reach the web server directly";
  std::string resolvBefore = readFile(env("QV_RESOLV_CONF"));

  auto st = a.Connect(-1);
  ASSERT_TRUE(st) << st.error().message() << "\n" << readFile(paths_.logPath());
  EXPECT_EQ(installs_, 1);
  Prefs p = prefsOnDisk();
  EXPECT_EQ(p.helperVersion, "2");
  EXPECT_EQ(p.lastServerID, 1);
  // The helper runs detached with its token in a root-only file, never on its command line.
  std::string cmdline = readFile("/proc/" + std::to_string(helperPid()) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr("--token-file"));
  EXPECT_THAT(cmdline, testing::Not(HasSubstr(p.helperToken)));
  EXPECT_EQ(::getsid(helperPid()), helperPid());
  // What runs as root is the installation's root-owned copy, not the file the user can change.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helperPid()) + "/exe"), paths_.localExe());
  for (fs::path d = paths_.localExe(); d != fs::path(paths_.root).parent_path(); d = d.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
    EXPECT_EQ(st.st_mode & 022, 0u) << d;
  }
  struct stat tokenStat {};
  ASSERT_EQ(::stat(paths_.tokenPath().c_str(), &tokenStat), 0);
  EXPECT_EQ(tokenStat.st_mode & 0777, 0600u);
  // The root helper maps none of GUI mode's libraries: the window's, the HTTP client's.
  std::string maps = readFile("/proc/" + std::to_string(helperPid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libcurl.",
                          "libgnutls", "quorvantis-shell"}) {
    EXPECT_THAT(maps, testing::Not(HasSubstr(lib)));
  }

  StatusInfo before = a.Status();
  EXPECT_EQ(before.state, "connected");
  EXPECT_GT(before.since, 0);
  EXPECT_THAT(readFile(env("QV_RESOLV_CONF")), HasSubstr("nameserver 10.201.3.2"));
  EXPECT_THAT(fetchPage(), HasSubstr(env("QV_WEB_TEXT")));
  StatusInfo after = a.Status();
  EXPECT_GT(after.rxBytes, before.rxBytes);
  EXPECT_GT(after.txBytes, before.txBytes);

  ASSERT_TRUE(a.Disconnect());
  EXPECT_EQ(a.Status().state, "disconnected");
  EXPECT_EQ(readFile(env("QV_RESOLV_CONF")), resolvBefore);
  EXPECT_EQ(fetchPage(), "");
}

TEST_F(AppWorld, PingAllAnswersWithinTheLimitForLiveRefusingAndSilentServers) {
  App& a = makeApp();
  ASSERT_EQ(toJSON(a.Bootstrap())["error"], "");
  auto start = Clock::now();
  Json j = a.PingAll();
  auto took = Clock::now() - start;
  ASSERT_EQ(j.size(), 3u) << j.dump();
  EXPECT_GE(j["1"].get<int64_t>(), 0) << j.dump();
  EXPECT_EQ(j["2"], -1) << j.dump();
  EXPECT_EQ(j["3"], -1) << j.dump();
  EXPECT_GE(took, milliseconds(1900)) << "the silent server is given its full limit";
  EXPECT_LT(took, milliseconds(3500)) << "the probes run at the same time";
}

TEST_F(AppWorld, APingOfANameWhoseResolverIsSilentEndsAtTheLimit) {
  // The client's resolver is pointed at an address that never answers; the lookup itself would
  // take 2 x 5 s.
  const std::string conf = env("QV_RESOLV_CONF");
  std::string saved = readFile(conf);
  std::ofstream(conf) << "nameserver " << env("QV_BLACK_HOLE") << "\noptions timeout:5 attempts:2\n";
  auto start = Clock::now();
  int64_t ms = probe::Ping("server.world.test", 443, 2000);
  auto took = Clock::now() - start;
  std::ofstream(conf) << saved;
  EXPECT_EQ(ms, -1);
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3500));
}

TEST_F(AppWorld, ShutdownWhileConnectedDisconnectsAndGivesUpOnASilentHelperAfterFourSeconds) {
  {
    App& a = makeApp();
    ASSERT_TRUE(a.Connect(1));
    auto start = Clock::now();
    a.shutdown(ctx_);
    EXPECT_LT(Clock::now() - start, seconds(4));
    EXPECT_EQ(helperState(), "disconnected");
  }
  App& b = makeApp();
  ASSERT_TRUE(b.Connect(1));
  EXPECT_EQ(installs_, 1) << "the second run reuses the helper";
  pid_t helper = helperPid();
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  auto start = Clock::now();
  b.shutdown(ctx_);
  auto took = Clock::now() - start;
  ::kill(helper, SIGCONT);
  EXPECT_GE(took, milliseconds(3900));
  EXPECT_LT(took, milliseconds(6000));
  // The request was sent: once the helper runs again it carries it out.
  for (int i = 0; i < 100 && helperState() != "disconnected"; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(helperState(), "disconnected");
}

TEST_F(AppWorld, SupervisionReusesReinstallsAndReplacesTheHelper) {
  {
    App& a = makeApp();
    ASSERT_TRUE(a.Connect(1));
    ASSERT_TRUE(a.Disconnect());
  }
  ASSERT_EQ(installs_, 1);
  Prefs first = prefsOnDisk();
  pid_t firstPid = helperPid();

  // The daemon of this version: reused.
  {
    App& a = makeApp();
    ASSERT_TRUE(a.Connect(1));
    ASSERT_TRUE(a.Disconnect());
  }
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(prefsOnDisk().helperVersion, "2");

  // A version this build does not speak (version 1 listened on a loopback port): installed
  // again on the socket with a new token, and the earlier helper is stopped.
  Prefs older = first;
  older.helperVersion = "1";
  older.helperPort = 47000;
  ASSERT_TRUE(writePrefsFile((dir_ / "prefs.json").string(), encodePrefs(older)));
  {
    App& a = makeApp();
    auto st = a.Connect(1);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(a.Disconnect());
  }
  EXPECT_EQ(installs_, 2);
  EXPECT_NE(helperPid(), firstPid);
  EXPECT_NE(::kill(firstPid, 0), 0) << "the earlier helper is gone";
  Prefs now = prefsOnDisk();
  EXPECT_EQ(now.helperPort, 0);
  EXPECT_NE(now.helperToken, first.helperToken);
  EXPECT_EQ(now.helperVersion, "2");
  // The earlier token opens nothing any more.
  auto stale = ipc::Client(helperAddress(), first.helperToken).Ping();
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().message(), HasSubstr("403"));

  // The helper dies: the known client fails its ping, and the daemon is installed again.
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(1));
  ASSERT_TRUE(a.Disconnect());
  pid_t dead = helperPid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  for (int i = 0; i < 50 && ::kill(dead, 0) == 0; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  auto st = a.Connect(1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(installs_, 3);
  EXPECT_NE(helperPid(), dead);
  EXPECT_EQ(a.Status().state, "connected");
  ASSERT_TRUE(a.Disconnect());
}

TEST_F(AppWorld, ADismissedPromptFailsTheConnectAndSavesNoHelper) {
  testsupport::FakeTools tools;
  tools.add("pkexec",
            {"", "Error executing command as another user: Request dismissed\n", 126, {}, ""});
  paths_.isRoot = [] { return false; };
  App& a = makeApp();
  auto st = a.Connect(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "не удалось установить службу (нужны права администратора): install daemon: exit "
            "status 126 (Error executing command as another user: Request dismissed)");
  EXPECT_FALSE(a.helperKnown());
  Prefs p = prefsOnDisk();
  EXPECT_EQ(p.helperPort, 0);
  EXPECT_EQ(p.helperToken, "");
  EXPECT_EQ(p.lastServerID, 1);
  EXPECT_FALSE(fs::exists(paths_.pidPath()));
}

TEST_F(AppWorld, BootstrapAndSupportAgainstTheServiceAndWithoutIt) {
  App& dead = makeApp("127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()));
  Json j = toJSON(dead.Bootstrap());
  EXPECT_EQ(j["error"], "Не удалось связаться с сервером. Проверьте подключение к интернету.");
  EXPECT_TRUE(j["servers"].is_null());

  App& a = makeApp();
  ASSERT_TRUE(a.SubmitSupport("   Страница не открывается   "));
  auto hist = a.SupportHistory();
  ASSERT_TRUE(hist) << hist.error().message();
  ASSERT_EQ(backend::toJSON(*hist).size(), 1u);
  EXPECT_EQ((**hist)[0].Messages->at(0).Text, "Страница не открывается");
  EXPECT_FALSE(a.SubmitSupport("  привет  "));
}

// A process started in the background through the shell, killed with its group at the end.
class Background {
 public:
  explicit Background(const std::string& command, const fs::path& pidFile) {
    std::string line = "setsid sh -c 'echo $$ >" + pidFile.string() + "; exec " + command + "' &";
    EXPECT_EQ(std::system(line.c_str()), 0);
    for (int i = 0; i < 100 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      pid_ = std::atoi(readFile(pidFile).c_str());
    }
  }
  ~Background() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Waits until `file` holds `text`.
bool waitFor(const fs::path& file, const std::string& text, seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (readFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

uid_t ownerOf(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : 65535;
}

// A helper of version 1 listened on a loopback port; that port, now held by a process of nobody
// that answers 200 to anything and writes down everything it is sent, is never dialled: the
// installation puts the socket's helper in place, and the connect works.
TEST_F(AppWorld, AnImpostorOnTheOldSavedPortNeverGetsTheTokenAndTheConnectStillWorks) {
  int port = testsupport::freeLoopbackPort();
  fs::path seen = dir_ / "impostor.log";
  const std::string script = R"PY(import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(0.5)
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            b = c.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        pass
    print("connection", repr(got), flush=True)
    try:
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{"ok":true}\n')
    except OSError:
        pass
    c.close()
)PY";
  fs::path scriptFile = dir_ / "impostor.py";
  std::ofstream(scriptFile) << script;
  ::chmod(dir_.c_str(), 0755);
  ::chmod(scriptFile.c_str(), 0644);
  Background impostor("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " +
                          scriptFile.string() + " " + std::to_string(port) + " >" + seen.string() +
                          " 2>&1",
                      dir_ / "impostor.pid");
  ASSERT_TRUE(waitFor(seen, "listening", seconds(10))) << readFile(seen);
  // It really answers like a helper to anyone who asks.
  base::RunOptions o;
  o.log = [](std::string_view) {};
  auto probe = base::run("curl", {"-sS", "--max-time", "5", base::cat("http://127.0.0.1:", port, "/ping")}, o);
  ASSERT_EQ(probe.output, "{\"ok\":true}\n");

  Prefs saved;
  saved.helperPort = port;
  saved.helperToken = std::string(48, 'f');
  saved.helperVersion = "1";
  ASSERT_TRUE(writePrefsFile((dir_ / "prefs.json").string(), encodePrefs(saved)));
  App& a = makeApp();
  auto st = a.Connect(1);
  ASSERT_TRUE(st) << st.error().message() << "\n" << readFile(paths_.logPath());
  EXPECT_EQ(installs_, 1);
  Prefs now = prefsOnDisk();
  EXPECT_EQ(now.helperPort, 0);
  EXPECT_NE(now.helperToken, saved.helperToken);
  EXPECT_EQ(ownerOf(helperPid()), 0u);
  EXPECT_EQ(a.Status().state, "connected");
  EXPECT_THAT(fetchPage(), HasSubstr(env("QV_WEB_TEXT")));
  ASSERT_TRUE(a.Disconnect());

  // Only the probe above reached the impostor; the GUI sent it nothing: neither token.
  std::string log = readFile(seen);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_THAT(log, testing::Not(HasSubstr(saved.helperToken)));
  EXPECT_THAT(log, testing::Not(HasSubstr(now.helperToken)));
  EXPECT_THAT(log, testing::Not(HasSubstr("X-Quorvantis-Token")));
}

TEST_F(AppWorld, IdleConnectionsOfAnotherProcessDoNotLockTheGuiOut) {
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(1));
  ASSERT_TRUE(a.Disconnect());
  Prefs p = prefsOnDisk();
  // Another process keeps 64 connections open to the helper and sends nothing; each one the
  // helper closes is opened again at once.
  fs::path held = dir_ / "idle.log";
  const std::string script = R"PY(import select, socket, sys
path = sys.argv[1]
def dial():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(path)
    return s
conns = [dial() for _ in range(64)]
print("holding", len(conns), flush=True)
reopened = 0
while True:
    r, _, _ = select.select(conns, [], [], 0.05)
    for c in r:
        try:
            gone = not c.recv(4096)
        except OSError:
            gone = True
        if gone:
            conns.remove(c)
            c.close()
            conns.append(dial())
            reopened += 1
            print("reopened", reopened, flush=True)
)PY";
  fs::path scriptFile = dir_ / "idle.py";
  std::ofstream(scriptFile) << script;
  Background idle("/usr/bin/python3 " + scriptFile.string() + " " +
                      helperAddress().substr(std::string("unix:").size()) + " >" + held.string() +
                      " 2>&1",
                  dir_ / "idle.pid");
  ASSERT_TRUE(waitFor(held, "holding 64", seconds(10))) << readFile(held);
  std::this_thread::sleep_for(milliseconds(300));

  App& b = makeApp();  // a new run of the GUI: it knows the helper only from the preferences
  auto st = b.Connect(1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(b.Status().state, "connected");
  EXPECT_THAT(fetchPage(), HasSubstr(env("QV_WEB_TEXT")));
  ASSERT_TRUE(b.Disconnect());
  EXPECT_EQ(b.Status().state, "disconnected");
  EXPECT_EQ(installs_, 1) << "a busy helper is never installed again";
  EXPECT_EQ(::kill(idle.pid(), 0), 0) << "the idle connections were held throughout";
  EXPECT_THAT(readFile(held), HasSubstr("reopened")) << "the helper closed idle connections";
}

}  // namespace
}  // namespace app
