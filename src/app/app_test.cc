// App driven directly, as the page would, against the local control-plane service over real HTTPS
// and the real helper control server (with a fake tunnel behind it). The installer is a fake that
// starts such a helper on the address it is given, the way the daemon would.
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/background.h"
#include "app/helper_supervision.h"
#include "app/prefs.h"
#include "ipc/test_support.h"
#include "eventually.h"
#include "local_api.h"
#include "loopback_port.h"
#include "status_assertions.h"
#include "test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using Json = base::Json;

constexpr const char* kExe = "/opt/Quorvantis/quorvantis";

using testsupport::readFile;

Json server(int64_t id, const std::string& host, int port, bool isDefault = false) {
  return Json{{"id", id},
              {"name", "Server " + std::to_string(id)},
              {"country", "Somewhere"},
              {"flag", "🏳"},
              {"is_default", isDefault},
              {"online", true},
              {"host", host},
              {"port", port},
              {"uuid", "3b6f1f0e-8a64-4d8e-9d5e-2f4c1a7b9e01"},
              {"public_key", "aq-qnws9uO9IyI7K3vO161X1FRVBswQ8tqqE5KWccos"},
              {"short_id", "0123456789abcdef"},
              {"server_name", "www.example.com"}};
}

Json serviceData(Json servers) {
  return Json{{"config",
               {{"min_version", "0.1"},
                {"notice", "hello"},
                {"tunnel_mtu", 1400},
                {"dns_servers", {"10.0.0.53", "10.0.0.54"}},
                {"desktop_version", "0.23"}}},
              {"servers", std::move(servers)},
              {"reply_after_seconds", 0}};
}

Json threeServers() {
  return Json::array({server(1, "one.test", 4431), server(2, "two.test", 4432, true),
                      server(3, "three.test", 4433)});
}

// The shell as the controller sees it.
class FakeContext : public shell::Context {
 public:
  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    quits_.push_back(std::chrono::steady_clock::now());
  }
  void OpenURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(url);
  }
  std::vector<std::chrono::steady_clock::time_point> quits() {
    std::lock_guard<std::mutex> lock(mu_);
    return quits_;
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> quits_;
  std::vector<std::string> urls_;
};

// Stands in for the daemon installation: records each call and, unless told to fail or to start
// nothing, runs a helper control server on the given address with the given token (replacing one
// it started there before, as reloading the daemon does).
class FakeInstaller {
 public:
  struct Call {
    std::string exe, addr, token;
  };
  elevate::Installer fn() {
    return [this](const std::string& exe, const std::string& addr, const std::string& token) {
      if (prompt) prompt();  // the administrator prompt, answered by the user
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({exe, addr, token});
      if (!failWith.empty()) return base::Status(base::Error(failWith));
      if (startNothing) return base::ok();
      helpers_.erase(addr);
      helpers_[addr] = std::make_unique<ipc::testing::RunningServer>(tun, token, 0, true,
                                                                     ipc::ServerTimings{}, addr);
      return base::ok();
    };
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The helper dies.
  void killHelpers() {
    std::lock_guard<std::mutex> lock(mu_);
    helpers_.clear();
  }

  ipc::testing::FakeTunnel tun;
  std::string failWith;
  bool startNothing = false;
  std::function<void()> prompt;

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::unique_ptr<ipc::testing::RunningServer>> helpers_;
};

class AppTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testsupport::TestCA(); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    ASSERT_OK(*ca_);
    std::string t = (fs::temp_directory_path() / "qv-app-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    prefsFile_ = dir_ / "config/Quorvantis/prefs.json";
  }
  void TearDown() override {
    app_.reset();
    api_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the service with `servers`.
  void serve(Json servers) {
    api_ = std::make_unique<testsupport::LocalAPI>(QV_DEVSERVICE_BIN, *ca_,
                                                   serviceData(std::move(servers)), dir_ / "api");
    ASSERT_OK(*api_);
  }

  // A control-plane client of `host`; its pinned address is a closed port, so a dead primary
  // means a dead service.
  std::unique_ptr<backend::Client> client(const std::string& host) {
    backend::Settings s;
    s.primaryHost = host;
    s.pinnedAddress = "127.0.0.1";
    s.pinnedPort = std::to_string(testsupport::freeLoopbackPort());
    s.caFile = ca_->caFile();
    return std::make_unique<backend::Client>(s);
  }
  std::string deadHost() {
    return "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  }

  // The controller over the running service (or a dead one), started like the shell does.
  App& makeApp(bool start = true, AppTimings timings = {}) {
    AppDeps d;
    d.cp = client(api_ ? api_->host() : deadHost());
    d.install = installer_.fn();
    d.executablePath = [] { return base::Result<std::string>(std::string(kExe)); };
    d.selfUpdate = [this](backend::Client&) { return update_ ? update_() : updateResult_; };
    d.prefsPath = [this] { return prefsFile_.string(); };
    d.helperAddress = helperAddress();
    d.timings = timings;
    app_ = NewApp(std::move(d));
    if (start) app_->startup(ctx_);
    return *app_;
  }

  // The helper's socket, in a folder of the test's own.
  std::string helperAddress() const { return "unix:" + (dir_ / "run" / "helper.sock").string(); }

  Prefs prefsOnDisk() {
    Prefs p;
    if (auto text = readPrefsFile(prefsFile_.string())) decodePrefs(*text, p);
    return p;
  }
  void writePrefs(const Prefs& p) {
    ASSERT_TRUE(writePrefsFile(prefsFile_.string(), encodePrefs(p)));
  }
  // Writes and returns preferences that name an installed helper of protocol version 2 whose
  // token is 48 times `fill`.
  Prefs writeHelperPrefs(char fill) {
    Prefs saved;
    saved.helperToken = std::string(48, fill);
    saved.helperVersion = "2";
    writePrefs(saved);
    return saved;
  }

  static testsupport::TestCA* ca_;
  fs::path dir_, prefsFile_;
  std::unique_ptr<testsupport::LocalAPI> api_;
  FakeInstaller installer_;
  FakeContext ctx_;
  base::Status updateResult_;
  std::function<base::Status()> update_;  // when set, the update itself
  std::unique_ptr<App> app_;
};
testsupport::TestCA* AppTest::ca_ = nullptr;

// ---- Bootstrap

TEST_F(AppTest, BootstrapReturnsTheServiceRecordsAndThePreferences) {
  serve(threeServers());
  Prefs saved;
  saved.adBlock = true;
  saved.lastServerID = 3;
  writePrefs(saved);
  App& a = makeApp();

  Json j = toJSON(a.Bootstrap());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("config", "servers", "ad_block", "last_server_id", "platform",
                                "version", "error", "kill_switch", "allow_lan",
                                "start_at_login", "connect_on_start", "stay_connected", "bypass_remote",
                                "bypass_user"));
  EXPECT_EQ(j["config"]["tunnel_mtu"], 1400);
  EXPECT_EQ(j["config"]["notice"], "hello");
  ASSERT_TRUE(j["servers"].is_array());
  EXPECT_EQ(j["servers"].size(), 3u);
  EXPECT_EQ(j["servers"][1]["host"], "two.test");
  EXPECT_EQ(j["ad_block"], true);
  EXPECT_EQ(j["last_server_id"], 3);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["version"], "0.23");
  EXPECT_EQ(j["error"], "");
  // The install identity was made and saved on the way.
  std::string id = prefsOnDisk().installID;
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(AppTest, BootstrapWithoutTheServiceSaysSoAndKeepsWhatItHeld) {
  serve(threeServers());
  App& a = makeApp();
  ASSERT_EQ(toJSON(a.Bootstrap())["error"], "");
  api_->stop();  // the service goes away
  Json j = toJSON(a.Bootstrap());
  EXPECT_EQ(j["error"], "Не удалось связаться с сервером. Проверьте подключение к интернету.");
  EXPECT_EQ(j["config"]["tunnel_mtu"], 1400);
  EXPECT_EQ(j["servers"].size(), 3u);
}

TEST_F(AppTest, BootstrapOnAFirstRunWithoutTheServiceHasZeroConfigAndNoList) {
  App& a = makeApp();
  Json j = toJSON(a.Bootstrap());
  EXPECT_EQ(j["error"], "Не удалось связаться с сервером. Проверьте подключение к интернету.");
  EXPECT_EQ(j["config"]["tunnel_mtu"], 0);
  EXPECT_EQ(j["config"]["min_version"], "");
  EXPECT_TRUE(j["servers"].is_null());
}

TEST_F(AppTest, BootstrapWithOnlyTheConfigurationServedReportsNoError) {
  // A list that is not a list cannot be decoded: the server list fails, the configuration not.
  serve("unavailable");
  App& a = makeApp();
  Json j = toJSON(a.Bootstrap());
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["config"]["tunnel_mtu"], 1400);
  EXPECT_TRUE(j["servers"].is_null());
  EXPECT_FALSE(a.RefreshServers());
}

// ---- Connect, Status, Disconnect

TEST_F(AppTest, ConnectChoosesTheServerAndSendsTheConnectRecord) {
  serve(threeServers());
  App& a = makeApp();
  a.Bootstrap();
  a.SetAdBlock(true);
  struct Case {
    int64_t asked;
    std::string host;
    int64_t saved;
  } cases[] = {{3, "three.test", 3},
               {99, "two.test", 2},
               {-1, "two.test", 2},
               {0, "two.test", 2},
               {1, "one.test", 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(a.Connect(c.asked)) << c.asked;
    auto ups = installer_.tun.ups();
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.back().host, c.host) << c.asked;
    EXPECT_EQ(prefsOnDisk().lastServerID, c.saved) << c.asked;
  }
  session::Params want;
  want.host = "one.test";
  want.port = 4431;
  want.uuid = "3b6f1f0e-8a64-4d8e-9d5e-2f4c1a7b9e01";
  want.publicKey = "aq-qnws9uO9IyI7K3vO161X1FRVBswQ8tqqE5KWccos";
  want.shortID = "0123456789abcdef";
  want.serverName = "www.example.com";
  want.mtu = 1400;
  want.dns = {"10.0.0.53", "10.0.0.54"};
  want.adBlock = true;
  want.allowLAN = true;  // the default; it matters only with the kill switch on
  EXPECT_EQ(installer_.tun.ups().back(), want);
  EXPECT_EQ(installer_.calls().size(), 1u) << "the helper is installed once and then reused";
}

TEST_F(AppTest, ConnectWithoutADefaultTakesTheFirstServer) {
  serve(Json::array({server(5, "five.test", 1), server(6, "six.test", 2)}));
  App& a = makeApp();
  // No Bootstrap: Connect fetches the list itself.
  ASSERT_TRUE(a.Connect(42));
  EXPECT_EQ(installer_.tun.ups().back().host, "five.test");
  EXPECT_EQ(prefsOnDisk().lastServerID, 5);
}

TEST_F(AppTest, ConnectWithoutServersSaysWhy) {
  {
    App& a = makeApp();
    auto st = a.Connect(1);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), testing::StartsWith("не удалось получить список серверов: "));
    EXPECT_GT(st.error().message().size(),
              std::string("не удалось получить список серверов: ").size());
  }
  serve(Json::array());
  App& a = makeApp();
  auto st = a.Connect(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "нет доступных серверов");
  EXPECT_TRUE(installer_.calls().empty());
}

TEST_F(AppTest, ABringUpFailureReachesThePageUnchanged) {
  serve(threeServers());
  installer_.tun.upError = "resolve server one.test: no such host";
  App& a = makeApp();
  auto st = a.Connect(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "helper POST /connect: 500 resolve server one.test: no such host");
}

TEST_F(AppTest, StatusAndDisconnectLeaveAHelperAloneUntilTheFirstConnect) {
  // A helper from an earlier run, with its tunnel up, named by the preferences.
  ipc::testing::FakeTunnel tun;
  ipc::testing::RunningServer helper(tun, std::string(48, 'a'), 0, true, {}, helperAddress());
  ASSERT_TRUE(tun.Up(session::Params{}));
  writeHelperPrefs('a');
  App& a = makeApp();

  StatusInfo s = a.Status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.since, 0);
  EXPECT_TRUE(a.Disconnect());
  a.shutdown(ctx_);
  EXPECT_THAT(tun.calls(), ElementsAre("Up")) << "no request reached the helper";
}

TEST_F(AppTest, StatusShowsTheHelpersTunnelAfterConnect) {
  serve(threeServers());
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(2));
  installer_.tun.setCounters(1234, 567);
  Json j = toJSON(a.Status());
  EXPECT_EQ(j["state"], "connected");
  EXPECT_GT(j["since"].get<int64_t>(), 1700000000);
  EXPECT_EQ(j["rx_bytes"], 1234u);
  EXPECT_EQ(j["tx_bytes"], 567u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The helper's health of the connected tunnel goes to the page as it came.
  EXPECT_THAT(keys, ElementsAre("state", "since", "rx_bytes", "tx_bytes", "health"));
  EXPECT_EQ(j["health"], "ok");

  ASSERT_TRUE(a.Disconnect());
  EXPECT_EQ(a.Status().state, "disconnected");
  // A helper that went away reads as disconnected, and stays known until the next connect.
  installer_.killHelpers();
  EXPECT_EQ(a.Status().state, "disconnected");
  EXPECT_TRUE(a.helperKnown());
  EXPECT_FALSE(a.Disconnect());
}

// The kill switch goes to the helper with the connect; when the helper that holds its rules dies,
// the status says traffic is blocked, and a disconnect starts a helper again, which clears them.
TEST_F(AppTest, KillSwitchSessionBlockedWhenItsHelperDiesAndDisconnectRecovers) {
  serve(threeServers());
  App& a = makeApp();
  a.SetKillSwitch(true);
  a.SetAllowLAN(false);
  EXPECT_TRUE(prefsOnDisk().killSwitch);
  EXPECT_FALSE(prefsOnDisk().allowLAN);
  ASSERT_TRUE(a.Connect(2));
  EXPECT_TRUE(installer_.tun.ups().back().killSwitch);
  EXPECT_FALSE(installer_.tun.ups().back().allowLAN);
  EXPECT_FALSE(a.Status().blocked);

  installer_.killHelpers();
  StatusInfo s = a.Status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(toJSON(s)["blocked"], true);
  ASSERT_TRUE(a.Disconnect());
  EXPECT_EQ(installer_.calls().size(), 2u) << "a helper was started again to clear the rules";
  EXPECT_FALSE(a.Status().blocked);

  // Without the kill switch a dead helper holds nothing back.
  a.SetKillSwitch(false);
  ASSERT_TRUE(a.Connect(2));
  EXPECT_FALSE(installer_.tun.ups().back().killSwitch);
  installer_.killHelpers();
  EXPECT_FALSE(a.Status().blocked);
}

// ---- Helper supervision

TEST_F(AppTest, TheFirstConnectInstallsTheHelperAndSavesItsParticulars) {
  serve(threeServers());
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(2));
  auto calls = installer_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].exe, kExe);
  Prefs p = prefsOnDisk();
  EXPECT_EQ(calls[0].addr, helperAddress()) << "the socket, never a port";
  EXPECT_EQ(p.helperPort, 0);
  EXPECT_EQ(calls[0].token, p.helperToken);
  EXPECT_EQ(p.helperToken.size(), 48u);
  EXPECT_EQ(p.helperToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.helperVersion, "2");
  EXPECT_TRUE(a.helperKnown());
}

TEST_F(AppTest, AnInstalledHelperOfACompatibleVersionIsReusedWithoutAPrompt) {
  serve(threeServers());
  ipc::testing::FakeTunnel tun;
  ipc::testing::RunningServer helper(tun, std::string(48, 'b'), 0, true, {}, helperAddress());
  writeHelperPrefs('b');
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(2));
  EXPECT_TRUE(installer_.calls().empty());
  EXPECT_EQ(tun.ups().size(), 1u);
  EXPECT_EQ(prefsOnDisk().helperVersion, "2");
}

// A helper of an earlier protocol (version 1 and before listened on a loopback port) is
// replaced like any incompatible one: the installation puts the socket's helper in its place.
TEST_F(AppTest, AnIncompatibleOrSilentHelperIsInstalledAgainOnTheSocketWithANewToken) {
  serve(threeServers());
  const std::string token(48, 'c');
  struct Case {
    std::string version;
    bool running;  // a helper answers on the socket
  } cases[] = {{"1", true}, {"0.18", true}, {"3", true}, {"", true}, {"2", false}};
  for (const auto& c : cases) {
    FakeInstaller earlier;  // what the daemon of the earlier installation serves, if anything
    if (c.running) {
      ASSERT_TRUE(earlier.fn()("x", helperAddress(), token));
    }
    Prefs saved;
    saved.helperPort = 47000;
    saved.helperToken = token;
    saved.helperVersion = c.version;
    writePrefs(saved);
    earlier.killHelpers();  // reloading the daemon stops the earlier helper
    App& a = makeApp();
    size_t before = installer_.calls().size();
    ASSERT_TRUE(a.Connect(2)) << c.version;
    auto calls = installer_.calls();
    ASSERT_EQ(calls.size(), before + 1) << c.version;
    EXPECT_EQ(calls.back().addr, helperAddress()) << c.version;
    EXPECT_NE(calls.back().token, token) << c.version;
    EXPECT_EQ(calls.back().token.size(), 48u) << c.version;
    EXPECT_EQ(prefsOnDisk().helperToken, calls.back().token) << c.version;
    EXPECT_EQ(prefsOnDisk().helperVersion, "2") << c.version;
    EXPECT_EQ(prefsOnDisk().helperPort, 0) << c.version;
    installer_.killHelpers();
  }
}

TEST_F(AppTest, AKnownHelperThatStopsAnsweringIsInstalledAgain) {
  serve(threeServers());
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(2));
  Prefs first = prefsOnDisk();
  installer_.killHelpers();
  ASSERT_TRUE(a.Connect(2));
  auto calls = installer_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].addr, calls[0].addr);
  EXPECT_NE(calls[1].token, calls[0].token);
  Prefs now = prefsOnDisk();
  EXPECT_EQ(now.helperToken, calls[1].token);
  now.helperToken = first.helperToken;
  EXPECT_EQ(now, first);
}

// A helper that answers every request 503, as one whose connections are all taken would.
class BusyHelper {
 public:
  explicit BusyHelper(const std::string& addr) {
    auto fd = ipc::listenUnix(*ipc::unixSocketPath(addr));
    fd_ = fd ? *fd : -1;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;) {
          head.append(buf, static_cast<size_t>(n));
        }
        static const std::string answer =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
            "helper busy\n";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~BusyHelper() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(AppTest, ABusyHelperIsNeverInstalledAgainForThatAlone) {
  serve(threeServers());
  std::filesystem::create_directory(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms(0755));
  BusyHelper busy(helperAddress());
  ASSERT_OK(busy);
  Prefs saved = writeHelperPrefs('d');
  AppTimings t;
  t.helperWait = milliseconds(600);
  t.helperPace = milliseconds(100);
  App& a = makeApp(true, t);
  auto st = a.Connect(2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "helper GET /ping: 503 helper busy");
  EXPECT_TRUE(installer_.calls().empty());
  Prefs now = prefsOnDisk();
  EXPECT_EQ(now.helperToken, saved.helperToken);
  EXPECT_EQ(now.helperVersion, saved.helperVersion);
}

TEST_F(AppTest, AKnownHelperThatTurnsBusyIsKeptAndNotInstalledAgain) {
  serve(threeServers());
  AppTimings t;
  t.helperWait = milliseconds(600);
  t.helperPace = milliseconds(100);
  App& a = makeApp(true, t);
  ASSERT_TRUE(a.Connect(2));
  installer_.killHelpers();
  BusyHelper busy(helperAddress());  // the same socket now answers busy
  ASSERT_OK(busy);
  auto st = a.Connect(2);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("503 helper busy"));
  EXPECT_EQ(installer_.calls().size(), 1u);
  EXPECT_TRUE(a.helperKnown());
}

// A root process that made the helper's socket and then became nobody (the test runs as root),
// counting the bytes it receives on one connection into `count`.
pid_t listenAndDropToNobody(const std::string& path, int ready, int count) {
  pid_t child = ::fork();
  if (child != 0) return child;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::_exit(1);
  }
  ::chmod(path.c_str(), 0666);
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
  (void)!::write(ready, "x", 1);
  long n = 0;
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    for (ssize_t k; c >= 0 && (k = ::read(c, buf, sizeof buf)) > 0;) n += k;
    (void)!::write(count, &n, sizeof n);
    if (c >= 0) ::close(c);
  }
}

TEST_F(AppTest, ASocketHeldByAnotherUserGetsNoTokenAndIsReplacedByTheInstallation) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen and become another user";
  serve(threeServers());
  std::filesystem::create_directory(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms(0755));
  int ready[2], count[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(count), 0);
  pid_t impostor = listenAndDropToNobody(*ipc::unixSocketPath(helperAddress()), ready[1], count[1]);
  ASSERT_GT(impostor, 0);
  ::close(ready[1]);
  ::close(count[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  Prefs saved = writeHelperPrefs('e');
  App& a = makeApp();
  auto st = a.Connect(2);
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  // Whatever it was sent, connection by connection: nothing at all.
  long received = 0;
  for (long n = 0; ::read(count[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) received += n;
  ::close(count[0]);
  EXPECT_EQ(received, 0);
  ASSERT_TRUE(st) << st.error().message();
  auto calls = installer_.calls();
  ASSERT_EQ(calls.size(), 1u);
  Prefs now = prefsOnDisk();
  EXPECT_NE(now.helperToken, saved.helperToken);
  EXPECT_EQ(calls[0].addr, helperAddress());
  EXPECT_EQ(calls[0].token, now.helperToken);
}

TEST_F(AppTest, ACancelledPromptSavesNothingAndKnowsNoHelper) {
  serve(threeServers());
  installer_.failWith =
      "install daemon: exit status 1 (0:93: execution error: User canceled. (-128))";
  App& a = makeApp();
  auto st = a.Connect(2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "не удалось установить службу (нужны права администратора): install daemon: exit "
            "status 1 (0:93: execution error: User canceled. (-128))");
  EXPECT_FALSE(a.helperKnown());
  Prefs p = prefsOnDisk();
  EXPECT_EQ(p.helperPort, 0);
  EXPECT_EQ(p.helperToken, "");
  EXPECT_EQ(p.helperVersion, "");
  EXPECT_EQ(a.Status().state, "disconnected");
}

TEST_F(AppTest, AHelperThatNeverAnswersEndsTheWaitWithItsText) {
  serve(threeServers());
  installer_.startNothing = true;
  AppTimings t;
  t.helperWait = milliseconds(900);
  App& a = makeApp(true, t);
  auto st = a.Connect(2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "служебный процесс не запустился");
  EXPECT_FALSE(a.helperKnown());
  // The new particulars are saved, so the next attempt tries them first.
  Prefs p = prefsOnDisk();
  EXPECT_EQ(installer_.calls().at(0).addr, helperAddress());
  EXPECT_EQ(p.helperVersion, "2");
}

// ---- Latency

TEST_F(AppTest, PingAllMeasuresEveryServerOfTheList) {
  ipc::testing::FakeTunnel tun;
  // Anything that accepts connections; a helper server needs a full-length token to start.
  ipc::testing::RunningServer live(tun, std::string(48, 'x'), 0, true);
  int closed = testsupport::freeLoopbackPort();
  serve(Json::array({server(7, "127.0.0.1", live.port()), server(8, "127.0.0.1", closed)}));
  App& a = makeApp();
  EXPECT_EQ(a.PingAll(), Json::object()) << "no list yet";
  a.Bootstrap();
  Json j = a.PingAll();
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_GE(j["7"].get<int64_t>(), 0);
  EXPECT_EQ(j["8"], -1);
}

// ---- Support

TEST_F(AppTest, ASupportMessageTravelsToTheServiceAndBack) {
  serve(threeServers());
  App& a = makeApp();
  auto empty = a.SupportHistory();
  ASSERT_TRUE(empty);
  EXPECT_EQ(backend::toJSON(*empty), Json::array()) << "no identity yet: no request";
  EXPECT_EQ(prefsOnDisk().installID, "");

  ASSERT_TRUE(a.SubmitSupport("  Не могу подключиться к серверу  "));
  std::string id = prefsOnDisk().installID;
  EXPECT_EQ(id.size(), 48u);
  auto hist = a.SupportHistory();
  ASSERT_TRUE(hist) << hist.error().message();
  ASSERT_TRUE(hist->has_value());
  ASSERT_EQ((*hist)->size(), 1u);
  EXPECT_EQ((**hist)[0].Messages->at(0).Text, "Не могу подключиться к серверу");
}

TEST_F(AppTest, ASupportMessageNeedsTenCharactersNotBytes) {
  serve(threeServers());
  App& a = makeApp();
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"   привет   ", false},           // 6 letters, 12 bytes
      {"абвгдежзи", false},              // 9 letters, 18 bytes
      {"\u3000абвгдежзик\u00a0", true},  // 10 letters inside Unicode spaces
      {"0123456789", true},
      {" 012345678 \n", false},
  };
  for (const auto& c : cases) {
    auto st = a.SubmitSupport(c.text);
    EXPECT_EQ(st.ok(), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(st.error().message(), "опишите проблему подробнее (хотя бы 10 символов)");
    }
  }
}

TEST_F(AppTest, ASupportMessageTheServiceDoesNotTakeGivesTheRetryText) {
  App& a = makeApp();
  auto st = a.SubmitSupport("Не могу подключиться к серверу");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "не удалось отправить обращение, попробуйте позже");
  EXPECT_FALSE(a.SupportHistory()) << "an identity exists now, so the history is asked for";
}

// ---- Preferences through the controller

TEST_F(AppTest, NothingIsWrittenBeforeStartupAndTheIdentityIsMadeOnce) {
  App& a = makeApp(false);
  a.SetAdBlock(true);
  EXPECT_FALSE(fs::exists(prefsFile_));
  a.startup(ctx_);
  EXPECT_FALSE(fs::exists(prefsFile_)) << "loading writes nothing";
  a.SetAdBlock(true);
  ASSERT_TRUE(fs::exists(prefsFile_));
  EXPECT_TRUE(prefsOnDisk().adBlock);
  EXPECT_EQ(prefsOnDisk().installID, "");
}

TEST_F(AppTest, ConcurrentSavesLeaveTheNewestRecord) {
  App& a = makeApp();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&a, i] { a.SetAdBlock(i % 2 == 0); });
  }
  for (auto& t : threads) t.join();
  a.SetAdBlock(true);
  EXPECT_EQ(prefsOnDisk(), a.prefsSnapshot());
  EXPECT_TRUE(base::parseLenient(readFile(prefsFile_)).has_value());
}

// ---- Shell hooks

TEST_F(AppTest, QuitAndOpenURLNeedTheShellsContext) {
  App& a = makeApp(false);
  a.quitNow();
  a.OpenURL("https://example.com/a?b=c&d");
  EXPECT_TRUE(ctx_.quits().empty());
  EXPECT_TRUE(ctx_.urls().empty());
  a.startup(ctx_);
  EXPECT_FALSE(a.beforeClose(ctx_));
  a.OpenURL("https://example.com/a?b=c&d");
  a.quitNow();
  EXPECT_THAT(ctx_.urls(), ElementsAre("https://example.com/a?b=c&d"));
  EXPECT_EQ(ctx_.quits().size(), 1u);
  a.shutdown(ctx_);
  a.quitNow();
  EXPECT_EQ(ctx_.quits().size(), 1u) << "the context ends with the shell's run";
}

TEST_F(AppTest, ASuccessfulUpdateQuitsHalfASecondLater) {
  App& a = makeApp();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.UpdateApp());
  for (int i = 0; i < 500 && ctx_.quits().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(ctx_.quits().size(), 1u);
  EXPECT_GE(ctx_.quits()[0] - start, milliseconds(500));
}

TEST_F(AppTest, AFailedUpdateReturnsItsErrorAndDoesNotQuit) {
  updateResult_ = base::Error("download: http 404: Not Found");
  App& a = makeApp();
  auto st = a.UpdateApp();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download: http 404: Not Found");
  app_.reset();  // joins any quit it had started
  EXPECT_TRUE(ctx_.quits().empty());
}

// Two update requests at once (the settings dialog reopened during a download): the second is
// refused at once; after a failure the next one runs.
TEST_F(AppTest, AnUpdateRunsOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  update_ = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Status(base::Error("не удалось скачать обновление: timeout"));
  };
  App& a = makeApp();
  base::Status first;
  std::thread running([&] { first = a.UpdateApp(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return runs == 1; });
  }
  auto second = a.UpdateApp();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "обновление уже выполняется");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  running.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "не удалось скачать обновление: timeout");

  // Failed: the next one runs, and once one has succeeded (the quit follows) nothing else does.
  update_ = nullptr;
  ASSERT_TRUE(a.UpdateApp());
  EXPECT_EQ(runs, 1);
  auto after = a.UpdateApp();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "обновление уже выполняется");
}

// Once the shut-down has begun, a connect changes nothing on the machine: not when it starts
// after it, not when the administrator prompt is approved after the quit, not with a helper
// already known.
TEST_F(AppTest, AConnectAtQuitSendsNothingAndSaysWhy) {
  serve(threeServers());
  {
    App& a = makeApp();
    a.shutdown(ctx_);
    auto st = a.Connect(2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kClosing);
    EXPECT_TRUE(installer_.calls().empty()) << "no administrator prompt after the quit";
  }
  {
    std::mutex mu;
    std::condition_variable cv;
    bool prompting = false, approved = false;
    installer_.prompt = [&] {
      std::unique_lock<std::mutex> lock(mu);
      prompting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return approved; });
    };
    App& a = makeApp();
    base::Status st;
    std::thread connect([&] { st = a.Connect(2); });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return prompting; });
    }
    a.shutdown(ctx_);  // no helper known yet: nothing to disconnect
    {
      std::lock_guard<std::mutex> lock(mu);
      approved = true;
    }
    cv.notify_all();
    connect.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kClosing);
    EXPECT_EQ(installer_.calls().size(), 1u);
    installer_.prompt = nullptr;
  }
  {
    App& a = makeApp();
    ASSERT_TRUE(a.Connect(2));
    a.shutdown(ctx_);
    auto st = a.Connect(1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kClosing);
  }
  EXPECT_THAT(installer_.tun.calls(), ElementsAre("Up", "Down")) << "only the last run connected";
}

TEST_F(AppTest, ShutdownDisconnectsTheHelperOfThisRun) {
  serve(threeServers());
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(2));
  a.shutdown(ctx_);
  EXPECT_THAT(installer_.tun.calls(), ElementsAre("Up", "Down"));
}

TEST_F(AppTest, ShutdownStopsWaitingForAHelperThatDoesNotAnswer) {
  serve(threeServers());
  AppTimings t;
  t.shutdownWait = milliseconds(200);
  App& a = makeApp(true, t);
  ASSERT_TRUE(a.Connect(2));
  // A second bring-up holds the tunnel's lock for 3 s; the disconnect waits behind it.
  installer_.tun.upDelay = milliseconds(3000);
  std::atomic<bool> connectDone{false};
  std::thread slow([&] {
    (void)a.Connect(2);
    connectDone = true;
  });
  // The shut-down comes once the helper has begun the bring-up.
  for (int i = 0; i < 1000 && installer_.tun.upsBegun() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(installer_.tun.upsBegun(), 2);  // (the thread is joined below either way)
  a.shutdown(ctx_);
  EXPECT_FALSE(connectDone) << "shutdown waited for the helper's answer";
  slow.join();
  // The disconnect did reach the helper, after the bring-up it had to wait for.
  for (int i = 0; i < 300 && installer_.tun.calls().size() < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_THAT(installer_.tun.calls(), ElementsAre("Up", "Up", "Down"));
}


// The shell as the tray and the notices see it.
class TrayContext : public FakeContext {
 public:
  void SetTray(const shell::TrayView& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    views_.push_back(v);
  }
  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.push_back(title + " | " + body);
  }
  bool WindowFocused() override { return focused; }
  std::optional<shell::TrayView> last() {
    std::lock_guard<std::mutex> lock(mu_);
    if (views_.empty()) return std::nullopt;
    return views_.back();
  }
  size_t viewCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return views_.size();
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  std::atomic<bool> focused{false};

 private:
  std::mutex mu_;
  std::vector<shell::TrayView> views_;
  std::vector<std::string> notices_;
};

// Waits until `ok` holds, at most 10 s: the tray's polls go through the helper's protocol.
template <class F>
bool eventually(F ok) {
  return testsupport::eventually(std::move(ok), std::chrono::seconds(10));
}

// The tray follows the helper, its item connects and disconnects the real protocol, and a helper
// that dies is told once; the tray's connect brings a new helper and the "works again" notice.
TEST_F(AppTest, TrayFollowsTheHelperAndADeadHelperIsToldOnce) {
  serve(threeServers());
  App& a = makeApp();
  TrayContext ctx;
  Background bg(a, std::chrono::milliseconds(20));
  EXPECT_EQ(bg.initialView().icon, shell::TrayIcon::disconnected);
  bg.Start(ctx);
  auto icon = [&](shell::TrayIcon want) {
    return eventually([&] { return ctx.last() && ctx.last()->icon == want; });
  };
  ASSERT_TRUE(icon(shell::TrayIcon::disconnected));

  bg.Toggle();  // connects to the last server, here the default one
  ASSERT_TRUE(icon(shell::TrayIcon::protectedOn));
  EXPECT_EQ(ctx.last()->server, "Server: Server 2");
  EXPECT_EQ(installer_.tun.ups().size(), 1u);

  installer_.killHelpers();
  ASSERT_TRUE(eventually([&] { return ctx.notices().size() == 1; }));
  EXPECT_EQ(ctx.notices()[0],
            "The VPN stopped working | The VPN service stopped, so the tunnel is down.");
  EXPECT_EQ(ctx.last()->toggle, "Connect");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten more polls: still one
  EXPECT_EQ(ctx.notices().size(), 1u);

  a.SetLanguage("ru");
  bg.Toggle();  // a new helper is installed and connects
  ASSERT_TRUE(icon(shell::TrayIcon::protectedOn))
      << ctx.last()->stateLine << " / " << ctx.notices().back();
  ASSERT_TRUE(eventually([&] { return ctx.notices().size() == 2; }));
  EXPECT_EQ(ctx.notices()[1], "VPN снова работает | Трафик снова идёт через Server 2.");
  EXPECT_EQ(ctx.last()->stateLine, "Защищено");

  bg.Toggle();
  ASSERT_TRUE(icon(shell::TrayIcon::disconnected));
  EXPECT_EQ(installer_.tun.calls().back(), "Down");
  bg.Stop();
  a.shutdown(ctx);
}

TEST_F(AppTest, TheTrayShowsAConnectTheWindowStarted) {
  serve(threeServers());
  installer_.tun.upDelay = std::chrono::milliseconds(1500);
  App& a = makeApp();
  TrayContext ctx;
  Background bg(a, std::chrono::milliseconds(20));
  bg.Start(ctx);
  std::thread page([&] { EXPECT_TRUE(a.Connect(1)); });
  auto icon = [&](shell::TrayIcon want) {
    return eventually([&] { return ctx.last() && ctx.last()->icon == want; });
  };
  EXPECT_TRUE(icon(shell::TrayIcon::connecting));
  EXPECT_EQ(ctx.last()->toggle, "Disconnect");
  EXPECT_TRUE(icon(shell::TrayIcon::protectedOn));
  page.join();
  bg.Stop();
  a.shutdown(ctx);
}

TEST_F(AppTest, NoNoticeWhileTheWindowHasTheFocus) {
  serve(threeServers());
  App& a = makeApp();
  ASSERT_TRUE(a.Connect(1));
  TrayContext ctx;
  ctx.focused = true;
  Background bg(a, std::chrono::milliseconds(20));
  bg.Start(ctx);
  ASSERT_TRUE(eventually([&] { return ctx.last() && ctx.last()->icon == shell::TrayIcon::protectedOn; }));
  installer_.killHelpers();
  ASSERT_TRUE(eventually([&] { return ctx.last()->icon == shell::TrayIcon::disconnected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ctx.notices().empty()) << ctx.notices()[0];
  // The change was the window's to show: losing the focus later does not bring it back.
  ctx.focused = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ctx.notices().empty());
  bg.Stop();
  a.shutdown(ctx);
}

TEST_F(AppTest, ConnectOnStartUsesTheLastServer) {
  serve(threeServers());
  Prefs saved;
  saved.connectOnStart = true;
  saved.lastServerID = 3;
  writePrefs(saved);
  App& a = makeApp();
  TrayContext ctx;
  {
    Background bg(a, std::chrono::milliseconds(20));
    bg.Start(ctx);
    ASSERT_TRUE(eventually([&] { return installer_.tun.ups().size() == 1; }));
    EXPECT_EQ(installer_.tun.ups()[0].host, "three.test");
    ASSERT_TRUE(eventually([&] { return ctx.last() && ctx.last()->icon == shell::TrayIcon::protectedOn; }));
    bg.Stop();
  }
  a.shutdown(ctx);
}

// With "Stay connected" the record asks the helper to keep the session; a helper that answers
// without it (an older one, or one that refused what it kept) is asked again, once, by the
// background poll. Without the wish, or after a disconnect, a lost session stays lost.
TEST_F(AppTest, StayConnectedAsksTheHelperAndReconnectsWhenItLostTheSession) {
  serve(threeServers());
  App& a = makeApp();
  EXPECT_FALSE(toJSON(a.Bootstrap())["stay_connected"].get<bool>());
  a.SetStayConnected(true);
  EXPECT_TRUE(prefsOnDisk().stayConnected);
  EXPECT_TRUE(toJSON(a.Bootstrap())["stay_connected"].get<bool>());
  ASSERT_OK(a.Connect(2));
  ASSERT_EQ(installer_.tun.ups().size(), 1u);
  EXPECT_TRUE(installer_.tun.ups()[0].stayConnected);

  TrayContext ctx;
  Background bg(a, std::chrono::milliseconds(20));
  bg.Start(ctx);
  // Two polls after a change: the first one saw it and decided.
  auto twoPolls = [&] {
    const size_t seen = ctx.viewCount();
    return eventually([&] { return ctx.viewCount() >= seen + 4; });
  };
  installer_.tun.Down();  // the helper came back without the session
  ASSERT_TRUE(eventually([&] { return installer_.tun.ups().size() == 2; }));
  EXPECT_EQ(installer_.tun.ups()[1].host, installer_.tun.ups()[0].host);
  EXPECT_TRUE(installer_.tun.ups()[1].stayConnected);
  ASSERT_TRUE(eventually([&] { return installer_.tun.State() == "connected"; }));

  a.SetStayConnected(false);
  installer_.tun.Down();
  ASSERT_TRUE(twoPolls());
  EXPECT_EQ(installer_.tun.ups().size(), 2u) << "no wish to stay connected: no reconnect";
  a.SetStayConnected(true);
  ASSERT_TRUE(twoPolls());
  EXPECT_EQ(installer_.tun.ups().size(), 2u) << "a session lost without the wish stays lost";

  ASSERT_OK(a.Connect(2));
  ASSERT_OK(a.Disconnect());
  ASSERT_TRUE(twoPolls());
  EXPECT_EQ(installer_.tun.ups().size(), 3u) << "a disconnect is not a lost session";
  bg.Stop();
  a.shutdown(ctx);
}

// The poll decides on a status it asked for a moment ago: a connect or disconnect the user asked
// for in between makes that decision void, and the reconnect sends nothing.
TEST_F(AppTest, AReconnectOvertakenByTheUsersConnectOrDisconnectSendsNothing) {
  serve(threeServers());
  App& a = makeApp();
  a.SetStayConnected(true);
  ASSERT_OK(a.Connect(2));
  installer_.tun.Down();  // the helper lost the session

  uint64_t before = a.sessionEpoch();
  ASSERT_OK(a.Disconnect());
  ASSERT_OK(a.Reconnect(before));
  EXPECT_EQ(installer_.tun.ups().size(), 1u) << "reconnected after the user's disconnect";

  before = a.sessionEpoch();
  ASSERT_OK(a.Connect(1));
  ASSERT_OK(a.Reconnect(before));
  ASSERT_EQ(installer_.tun.ups().size(), 2u) << "a second bring-up behind the user's connect";
  EXPECT_EQ(installer_.tun.ups()[1].host, "one.test");

  // Nothing in between: the last server again.
  installer_.tun.Down();
  ASSERT_OK(a.Reconnect(a.sessionEpoch()));
  ASSERT_EQ(installer_.tun.ups().size(), 3u);
  EXPECT_EQ(installer_.tun.ups()[2].host, "one.test");
  EXPECT_TRUE(installer_.tun.ups()[2].stayConnected);
  a.shutdown(ctx_);
}

TEST_F(AppTest, StartAtLoginKeepsTheChoiceOnlyWhenTheEntryWasWritten) {
  serve(threeServers());
  std::vector<bool> asked;
  base::Status answer = base::ok();
  AppDeps d;
  d.cp = client(api_->host());
  d.install = installer_.fn();
  d.prefsPath = [this] { return prefsFile_.string(); };
  d.autostart = [&](bool on) {
    asked.push_back(on);
    return answer;
  };
  app_ = NewApp(std::move(d));
  app_->startup(ctx_);
  ASSERT_OK(app_->SetStartAtLogin(true));
  EXPECT_TRUE(prefsOnDisk().startAtLogin);
  answer = base::Error("autostart: Permission denied");
  auto st = app_->SetStartAtLogin(false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "autostart: Permission denied");
  EXPECT_TRUE(prefsOnDisk().startAtLogin) << "the choice stays as it was";
  EXPECT_TRUE(toJSON(app_->Bootstrap())["start_at_login"].get<bool>());
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  // A start with the choice on writes the entry again (the application may have moved).
  app_->keepAutostart();
  EXPECT_EQ(asked, (std::vector<bool>{true, false, true}));
  answer = base::ok();
  ASSERT_OK(app_->SetStartAtLogin(false));
  app_->keepAutostart();
  EXPECT_EQ(asked, (std::vector<bool>{true, false, true, false})) << "nothing written when off";
}

// ---- What bypasses the tunnel

class BypassTest : public AppTest {
 protected:
  // The service sends a country list, with one line that is neither a site nor a network.
  void serveCountryList() {
    Json data = serviceData(threeServers());
    data["config"]["bypass_domains"] = {"RU", "xn--p1ai", "bad..line"};
    data["config"]["bypass_networks"] = {"5.8.0.0/16", "300.0.0.0/8"};
    api_ = std::make_unique<testsupport::LocalAPI>(QV_DEVSERVICE_BIN, *ca_, data, dir_ / "api");
    ASSERT_OK(*api_);
  }
  static session::Bypass rules(std::vector<std::string> domains, std::vector<std::string> networks,
                               std::vector<std::string> tunnelDomains = {},
                               std::vector<std::string> tunnelNetworks = {}) {
    return session::Bypass{std::move(domains), std::move(networks), std::move(tunnelDomains),
                           std::move(tunnelNetworks)};
  }
};

TEST_F(BypassTest, TheConnectRecordCarriesTheCountryListWhileOnAndTheUsersEntriesByWay) {
  serveCountryList();
  App& a = makeApp();
  a.Bootstrap();
  ASSERT_OK(a.AddBypassEntry("domain", "*.Bank.Example", "direct"));
  ASSERT_OK(a.AddBypassEntry("network", "192.168.7.19/24", "direct"));
  ASSERT_OK(a.AddBypassEntry("domain", "vk.ru", "tunnel"));
  ASSERT_OK(a.AddBypassEntry("network", "5.8.1.1", "tunnel"));
  EXPECT_TRUE(installer_.tun.bypassSets().empty()) << "no session yet: nothing sent";

  ASSERT_OK(a.Connect(-1));
  EXPECT_EQ(installer_.tun.ups().back().bypass,
            rules({"ru", "xn--p1ai", "bank.example"}, {"5.8.0.0/16", "192.168.7.0/24"}, {"vk.ru"},
                  {"5.8.1.1"}));

  // Switched off: only the user's entries, sent to the running session without a reconnect.
  ASSERT_OK(a.SetBypassRemote(false));
  ASSERT_EQ(installer_.tun.ups().size(), 1u);
  ASSERT_EQ(installer_.tun.bypassSets().size(), 1u);
  EXPECT_EQ(installer_.tun.bypassSets().back(),
            rules({"bank.example"}, {"192.168.7.0/24"}, {"vk.ru"}, {"5.8.1.1"}));
  EXPECT_FALSE(prefsOnDisk().bypassRemote);

  auto list = a.RemoveBypassEntry("domain", "VK.ru.");
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(installer_.tun.bypassSets().back(),
            rules({"bank.example"}, {"192.168.7.0/24"}, {}, {"5.8.1.1"}));
  // Removing what is not listed sends nothing.
  ASSERT_OK(a.RemoveBypassEntry("domain", "vk.ru"));
  EXPECT_EQ(installer_.tun.bypassSets().size(), 2u);
  EXPECT_EQ(prefsOnDisk().bypassUser, *list);

  // After a disconnect a change waits for the next connect.
  ASSERT_OK(a.Disconnect());
  ASSERT_OK(a.SetBypassRemote(true));
  EXPECT_EQ(installer_.tun.bypassSets().size(), 2u);
  ASSERT_OK(a.Connect(-1));
  EXPECT_EQ(installer_.tun.ups().back().bypass.domains,
            (std::vector<std::string>{"ru", "xn--p1ai", "bank.example"}));
}

TEST_F(BypassTest, ABadOrRepeatedEntryIsRefusedAndChangesNothing) {
  serveCountryList();
  App& a = makeApp();
  ASSERT_OK(a.AddBypassEntry("network", "10.0.0.0/8", "direct"));
  struct Case {
    const char *kind, *value, *way, *text;
  } cases[] = {
      {"domain", "a..b", "direct", "неверное имя сайта \"a..b\""},
      {"network", "10.0.0.1/33", "direct", "неверная сеть \"10.0.0.1/33\""},
      {"network", "10.9.8.7/8", "tunnel", "10.0.0.0/8 уже есть в списке"},
      {"site", "a.example", "direct", "неизвестный вид исключения \"site\""},
      {"domain", "a.example", "around", "неизвестный путь исключения \"around\""},
  };
  for (const auto& c : cases) {
    auto r = a.AddBypassEntry(c.kind, c.value, c.way);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
  }
  EXPECT_EQ(prefsOnDisk().bypassUser,
            (std::vector<BypassEntry>{
                {BypassEntry::Kind::Network, "10.0.0.0/8", BypassEntry::Way::Direct}}));
}

TEST_F(BypassTest, AChangeTheSessionDoesNotTakeIsSavedAndSaysSo) {
  serveCountryList();
  App& a = makeApp();
  a.Bootstrap();
  ASSERT_OK(a.Connect(-1));
  installer_.killHelpers();
  auto r = a.AddBypassEntry("domain", "shop.example", "direct");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("исключения сохранены, но не применены: "));
  ASSERT_EQ(prefsOnDisk().bypassUser.size(), 1u);
  EXPECT_EQ(prefsOnDisk().bypassUser[0].value, "shop.example");
}

TEST_F(BypassTest, ATunnelThatWentDownMeanwhileIsNoError) {
  serveCountryList();
  App& a = makeApp();
  a.Bootstrap();
  ASSERT_OK(a.Connect(-1));
  installer_.tun.Down();  // the helper's tunnel ended without this run's disconnect
  ASSERT_OK(a.SetBypassRemote(false));
  EXPECT_TRUE(installer_.tun.bypassSets().empty());
}

TEST_F(BypassTest, ChangesMadeAtOnceLeaveTheSessionWithTheNewestRules) {
  serveCountryList();
  App& a = makeApp();
  a.Bootstrap();
  ASSERT_OK(a.Connect(-1));
  std::vector<std::thread> page;
  for (int i = 0; i < 8; ++i) {
    page.emplace_back([&a, i] {
      (void)a.AddBypassEntry("domain", "s" + std::to_string(i) + ".example", "direct");
    });
  }
  for (auto& t : page) t.join();
  auto sets = installer_.tun.bypassSets();
  ASSERT_FALSE(sets.empty());
  // The country list's two good names, then the user's eight.
  EXPECT_EQ(sets.back().domains.size(), 2u + 8u);
}

TEST_F(BypassTest, ExceptionsInTheFileThatAreNoSiteOrNetworkAreDroppedAtStart) {
  Prefs saved;
  saved.bypassUser = {{BypassEntry::Kind::Domain, "Good.Example", BypassEntry::Way::Direct},
                      {BypassEntry::Kind::Domain, "bad..example", BypassEntry::Way::Direct},
                      {BypassEntry::Kind::Network, "10.1.2.3/16", BypassEntry::Way::Tunnel},
                      {BypassEntry::Kind::Network, "10.1.0.0/16", BypassEntry::Way::Direct},
                      {BypassEntry::Kind::Network, "10.1.2.3/99", BypassEntry::Way::Direct}};
  writePrefs(saved);
  App& a = makeApp();
  EXPECT_EQ(a.prefsSnapshot().bypassUser,
            (std::vector<BypassEntry>{
                {BypassEntry::Kind::Domain, "good.example", BypassEntry::Way::Direct},
                {BypassEntry::Kind::Network, "10.1.0.0/16", BypassEntry::Way::Tunnel}}));
}

}  // namespace
}  // namespace app
