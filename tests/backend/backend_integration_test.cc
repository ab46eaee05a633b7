// The control-plane client against real HTTPS servers on loopback addresses, inside a network
// namespace of the test's own (port 443 free, names from the test's own hosts file).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "backend/client.h"
#include "backend/http_error.h"
#include "base/sleep_clock.h"
#include "local_api.h"
#include "net_sandbox.h"
#include "status_assertions.h"
#include "test_ca.h"
#include "test_files.h"

namespace backend {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Names of the sandbox's hosts file.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost v6.test\n"
    "127.0.0.2 api.test\n"
    "127.0.0.4 backup.test\n"
    "127.0.0.5 refused.test\n"
    "127.0.0.7 h2.test\n"
    "127.0.0.8 stall.test\n"
    "127.0.0.9 dev.test\n"
    "127.0.0.10 badtls.test\n";
// Peers bind to these literal addresses while the client resolves names, so this one has to agree
// with the api.test entry in kHosts.
constexpr const char* kPrimary = "127.0.0.2";
// kHosts gives this address no name, so the client can reach it only by dialling the address
// itself.
constexpr const char* kPinned = "127.0.0.3";  // the built-in pinned address in these tests
constexpr const char* kBackup = "127.0.0.4";

// An empty string means the sandbox is up. The non-empty start value makes the tests skip if the
// environment below has not run.
std::string g_sandboxErr = "not set up";

// Keeps the sandbox's error instead of asserting on it, so that BackendNet::SetUp can turn it into
// a skip of each test.
class SandboxEnv : public testing::Environment {
 public:
  void SetUp() override { g_sandboxErr = testsupport::enterNetSandbox(kHosts); }
};
// The variable exists to run the registration during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto* const g_env = testing::AddGlobalTestEnvironment(new SandboxEnv);

using testsupport::readFile;

// What a server saw of one request.
struct Seen {
  // A header the request did not carry is stored as an empty string. The target is the raw one,
  // with its query string still encoded.
  std::string method, host, target, accept, contentType;
  // The client's source port. Two requests with the same port came over the same TCP connection,
  // which is how connection reuse is checked.
  int remotePort = 0;
};

// An HTTPS server on ADDR:443 that records each request before answering it.
class Peer {
 public:
  Peer(std::string addr, const testsupport::TestCA::Leaf& leaf)
      : addr_(std::move(addr)), srv_(leaf.cert.c_str(), leaf.key.c_str()) {
    // Stopping waits for kept-alive connections to time out; keep that short.
    srv_.set_keep_alive_timeout(1);
    // Runs ahead of route matching and before the body is read, so a request to an unregistered
    // path is recorded too, but a body is not available here.
    srv_.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      // Requests are handled on the server's threads while the test thread reads through seen().
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({r.method, r.get_header_value("Host"), r.target,
                       r.get_header_value("Accept"), r.get_header_value("Content-Type"),
                       r.remote_port});
      // Unhandled passes the request on to the registered routes; Handled would send the still
      // empty response as it is.
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  // The thread must be joined before the members go: its handler uses mu_ and seen_, and
  // destroying a joinable std::thread terminates the process.
  ~Peer() { stop(); }

  httplib::Server& srv() { return srv_; }

  // Binds before returning, so connections made right after are queued, not refused.
  void start() {
    // A failing ASSERT leaves start() alone, not the test that called it; the test is marked
    // failed and runs on.
    ASSERT_TRUE(srv_.is_valid());
    ASSERT_TRUE(srv_.bind_to_port(addr_, 443)) << "bind " << addr_;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // May be called more than once, as when a test stops a peer that the destructor stops again. The
  // joinable() check covers that and a peer that was never started.
  void stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, so the caller can index into it while the server goes on
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::string addr_;
  httplib::SSLServer srv_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A child process with its output in a file; ended (TERM, then KILL) with the object.
using Child = testsupport::ChildProcess;

// True once something accepts TCP connections on addr:443 (bounded wait).
bool waitListening(const std::string& addr, milliseconds limit = milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each try needs a new socket, since one whose connect() failed cannot be relied on for
    // another. The successful probe is itself a connection that the server sees, closed again
    // without sending a byte.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The reply must decode despite the unknown key, and its zero tunnel_mtu comes back from the
// client as 1280.
const char* kConfigJSON =
    R"({"min_version":"0.1","tunnel_mtu":0,"dns_servers":["1.1.1.1"],"unknown":[1,2]})";

// Registers a GET route, and is called before start() so that the route table does not change
// under a running server. The handler keeps its own copy of the body, but of type it copies just
// the pointer, so pass a string literal.
void answer(httplib::Server& s, const std::string& path, int status, const std::string& body,
            const char* type = "application/json") {
  s.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  });
}

class BackendNet : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCA();
    leaf_ = ca_->issue({"api.test", "backup.test", "other.test", "v6.test", "h2.test",
                        "stall.test", "dev.test", "badtls.test", "refused.test",
                        "nothing-here.invalid"});
    strangerCA_ = new testsupport::TestCA("Somebody Else");
    strangerLeaf_ = strangerCA_->issue({"badtls.test", "api.test"});
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete strangerCA_;
  }
  void SetUp() override {
    if (!g_sandboxErr.empty()) GTEST_SKIP() << "network sandbox: " << g_sandboxErr;
    ASSERT_OK(*ca_);
    ASSERT_OK(*strangerCA_);
    ASSERT_FALSE(leaf_.cert.empty());
    ASSERT_FALSE(strangerLeaf_.cert.empty());
    tmp_ = fs::temp_directory_path() / ("qv-backend-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  // Returns a fresh value that a test may alter before building its Client, as those with another
  // pinned address or a download cap do.
  Settings settings(const std::string& primary = "api.test") const {
    Settings s;
    s.primaryHost = primary;
    s.pinnedAddress = kPinned;
    s.caFile = ca_->caFile();
    return s;
  }

  static testsupport::TestCA* ca_;
  static testsupport::TestCA* strangerCA_;
  static testsupport::TestCA::Leaf leaf_, strangerLeaf_;
  fs::path tmp_;
};
testsupport::TestCA* BackendNet::ca_ = nullptr;
testsupport::TestCA* BackendNet::strangerCA_ = nullptr;
testsupport::TestCA::Leaf BackendNet::leaf_, BackendNet::strangerLeaf_;

// A new client knows two endpoints. Both answer 503 here, so the walk runs to its end and the last
// attempt supplies the error.
TEST_F(BackendNet, NewClientTriesThePrimaryThenTheBuiltInAddress) {
  Peer primary(kPrimary, leaf_), pinned(kPinned, leaf_);
  answer(primary.srv(), "/app/config", 503, "primary down", "text/plain");
  answer(pinned.srv(), "/app/config", 503, "  pinned down \n", "text/plain");
  primary.start();
  pinned.start();

  Client c(settings());
  auto cfg = c.Config(Context::withTimeout(seconds(15)));
  ASSERT_FALSE(cfg.ok());
  // The text is the pinned peer's body with its surrounding blanks trimmed: "  pinned down \n"
  // becomes "pinned down".
  EXPECT_EQ(cfg.error().message(), "http 503: pinned down");
  EXPECT_FALSE(isClientHTTPError(cfg.error()));

  auto a = primary.seen(), b = pinned.seen();
  // Exactly one request at each address: a failing endpoint is passed over, not retried.
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].host, "api.test");
  EXPECT_EQ(b[0].host, "api.test");  // the pinned address carries the primary's name
  EXPECT_EQ(b[0].target, "/app/config");
  EXPECT_EQ(b[0].accept, "application/json");
  EXPECT_EQ(b[0].contentType, "");
}

// The pinned peer would answer 200, so its empty record proves that the 404 stopped the walk
// before a second attempt.
TEST_F(BackendNet, ClientErrorEndsTheWalkAtOnce) {
  Peer primary(kPrimary, leaf_), pinned(kPinned, leaf_);
  answer(primary.srv(), "/servers/free", 404, "\n  not here  \n", "text/plain");
  answer(pinned.srv(), "/servers/free", 200, R"({"servers":[]})");
  primary.start();
  pinned.start();

  Client c(settings());
  auto list = c.Servers(Context::withTimeout(seconds(12)));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "http 404: not here");
  ASSERT_NE(list.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(list.error().As<HTTPError>()->Status, 404);
  EXPECT_TRUE(pinned.seen().empty());
}

TEST_F(BackendNet, FailuresMoveOnToTheNextEndpoint) {
  struct Case {
    const char* name;
    const char* primaryHost;
    int status;                 // 0: no server at the primary address
    std::string body;
    bool strangerCert = false;  // serve a certificate this client does not trust
    const char* type = "application/json";
  };
  std::vector<Case> cases = {
      {"503", "api.test", 503, "busy"},
      {"refused", "refused.test", 0, ""},
      {"unresolvable", "nothing-here.invalid", 0, ""},
      {"tls", "badtls.test", 200, kConfigJSON, true},
      {"html page", "api.test", 200, "<html><body>Please log in</body></html>", false,
       "text/html"},
      {"body over 1 MiB", "api.test", 200,
       R"({"notice":")" + std::string(2 << 20, 'a') + R"("})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string addr = std::string(tc.primaryHost) == "badtls.test" ? "127.0.0.10" : kPrimary;
    Peer primary(addr, tc.strangerCert ? strangerLeaf_ : leaf_), pinned(kPinned, leaf_);
    answer(primary.srv(), "/app/config", tc.status, tc.body, tc.type);
    answer(pinned.srv(), "/app/config", 200, kConfigJSON);
    if (tc.status != 0) primary.start();
    pinned.start();

    Client c(settings(tc.primaryHost));
    auto start = std::chrono::steady_clock::now();
    auto cfg = c.Config(Context::withTimeout(seconds(15)));
    ASSERT_OK(cfg);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(cfg->TunnelMTU, 1280);
    EXPECT_EQ(pinned.seen().size(), 1u);
  }
}

TEST_F(BackendNet, LastErrorTellsWhatWentWrong) {
  // Nothing answers anywhere: the error is the last attempt's, at the pinned address.
  Peer primary(kPrimary, leaf_);
  answer(primary.srv(), "/app/config", 200, "<html>portal</html>", "text/html");
  primary.start();
  Settings s = settings();
  s.pinnedAddress = "127.0.0.5";  // nothing listens there
  Client c(s);
  auto st = c.Config(Context::withTimeout(seconds(12)));
  ASSERT_FALSE(st.ok());
  // The URL in the message keeps the primary's name although the connection went to the pinned
  // address, which the next check finds in the same message.
  EXPECT_THAT(st.error().message(), HasSubstr("Get \"https://api.test/app/config\": "));
  EXPECT_THAT(st.error().message(), HasSubstr("127.0.0.5"));

  // Only the primary, answering HTML: the decode error names the URL.
  Peer pinned(kPinned, leaf_);
  // The first peer is still serving its page, so now both endpoints return HTML with status 200
  // and the walk ends in a decode error.
  answer(pinned.srv(), "/app/config", 200, "<html>portal</html>", "text/html");
  pinned.start();
  Client c2(settings());
  auto st2 = c2.Config(Context::withTimeout(seconds(12)));
  ASSERT_FALSE(st2.ok());
  EXPECT_THAT(st2.error().message(), HasSubstr("decode https://api.test/app/config: "));
}

TEST_F(BackendNet, LearnedEndpointsAreWalkedInOrder) {
  std::atomic<bool> pinnedUp{true};
  Peer primary(kPrimary, leaf_), pinned(kPinned, leaf_), backup(kBackup, leaf_),
      other("127.0.0.6", leaf_), v6("::1", leaf_);
  answer(primary.srv(), "/servers/free", 503, "down", "text/plain");
  answer(primary.srv(), "/app/config", 503, "down", "text/plain");
  pinned.srv().Get("/app/config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"control_hosts":["backup.test"," backup.test "],)"
                    R"("control_ips":["127.0.0.6|other.test","::1|v6.test","127.0.0.3"]})",
                    "application/json");
  });
  pinned.srv().Get("/servers/free", [&](const httplib::Request&, httplib::Response& res) {
    res.status = pinnedUp ? 200 : 503;
    res.set_content(R"({"servers":[{"id":1}]})", "application/json");
  });
  auto serveList = [](const char* name) {
    return [name](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"servers":[{"id":2,"name":")") + name + R"("}]})",
                      "application/json");
    };
  };
  backup.srv().Get("/servers/free", serveList("backup"));
  other.srv().Get("/servers/free", serveList("other"));
  v6.srv().Get("/servers/free", serveList("v6"));
  for (Peer* p : {&primary, &pinned, &backup, &other, &v6}) p->start();

  Client c(settings());
  auto cfg = c.Config(Context::withTimeout(seconds(15)));
  ASSERT_OK(cfg);
  EXPECT_EQ(c.backupHosts(), (std::vector<std::string>{"backup.test"}));
  EXPECT_EQ(c.pinnedIPs(),
            (std::vector<std::string>{"127.0.0.3", "127.0.0.6|other.test", "::1|v6.test"}));

  auto nameOf = [&](const Context& ctx) -> std::string {
    auto list = c.Servers(ctx);
    if (!list.ok()) return "error: " + list.error().message();
    if (!list->has_value() || (*list)->empty()) return "empty";
    return (**list)[0].Name;
  };
  // The very next call already walks the backup host, which answers.
  EXPECT_EQ(nameOf(Context::withTimeout(seconds(12))), "backup");
  EXPECT_EQ(pinned.seen().size(), 1u);  // only the configuration fetch

  // Backup gone, built-in address failing: the entry "address|name" answers under its name.
  backup.stop();
  pinnedUp = false;
  EXPECT_EQ(nameOf(Context::withTimeout(seconds(12))), "other");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].host, "other.test");

  // Then the IPv6 entry, dialled in brackets.
  other.stop();
  EXPECT_EQ(nameOf(Context::withTimeout(seconds(12))), "v6");
  ASSERT_EQ(v6.seen().size(), 1u);
  EXPECT_EQ(v6.seen()[0].host, "v6.test");
}

// A failing endpoint moves the walk on, but the end of the caller's own context must not: the
// healthy pinned peer has to stay unasked in both halves.
TEST_F(BackendNet, CallersDeadlineAndCancellationEndTheWalk) {
  // A listener that never accepts: the TCP handshake completes, the TLS handshake never does.
  int stall = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  inet_pton(AF_INET, "127.0.0.8", &sa.sin_addr);
  ASSERT_EQ(bind(stall, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections for the listen queue without accept(), so connecting succeeds
  // and the client is left waiting for TLS.
  ASSERT_EQ(listen(stall, 16), 0);
  Peer pinned(kPinned, leaf_);
  answer(pinned.srv(), "/app/config", 200, kConfigJSON);
  pinned.start();

  Client c(settings("stall.test"));
  auto start = std::chrono::steady_clock::now();
  auto st = c.Config(Context::withTimeout(milliseconds(1000)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(errDeadlineExceeded())) << st.error().message();
  EXPECT_THAT(st.error().message(), HasSubstr("context deadline exceeded"));
  // The lower bound shows that the call really waited for its 1000 ms deadline, the upper one that
  // it returned soon after it.
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_TRUE(pinned.seen().empty());

  // Has no time limit set here, so it is the cancel() after 300 ms that the expected error must
  // come from.
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx.cancel();
  });
  auto st2 = c.Servers(ctx);
  // Join before the assertions: an ASSERT that returned early would destroy a joinable thread and
  // terminate the process, and the thread refers to ctx.
  canceller.join();
  ASSERT_FALSE(st2.ok());
  EXPECT_TRUE(st2.error().Is(errCanceled())) << st2.error().message();
  EXPECT_TRUE(pinned.seen().empty());
  close(stall);
}

// Calls attempt() directly, so the outcome of a single connection is seen without the walk around
// it.
TEST_F(BackendNet, HandshakeLimitOfThePinnedClient) {
  int stall = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  inet_pton(AF_INET, "127.0.0.8", &sa.sin_addr);
  ASSERT_EQ(bind(stall, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(stall, 16), 0);

  Client c(settings());
  auto client = c.pinnedClient("127.0.0.8", "api.test", seconds(12));
  auto start = std::chrono::steady_clock::now();
  // The context's 30 s and the 12 s given to pinnedClient both lie beyond the 9.5 s accepted
  // below, so neither can be what ends the attempt; the handshake has a shorter limit of its own.
  auto st = c.attempt(Context::withTimeout(seconds(30)), *client, "https://api.test/app/config",
                      "GET", std::nullopt, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("TLS handshake timeout"));
  EXPECT_GE(took, seconds(8));
  EXPECT_LT(took, milliseconds(9500));
  close(stall);
}

TEST_F(BackendNet, HTTP2IsNegotiatedAndConnectionsAreReused) {
  fs::create_directories(tmp_ / "htdocs/app");
  fs::create_directories(tmp_ / "htdocs/servers");
  std::ofstream(tmp_ / "htdocs/app/config") << kConfigJSON;
  std::ofstream(tmp_ / "htdocs/servers/free") << R"({"servers":[{"id":5}]})";
  Child h2({"nghttpd", "-v", "-a", "127.0.0.7", "-d", (tmp_ / "htdocs").string(), "443",
            leaf_.key, leaf_.cert},
           tmp_ / "nghttpd.log");
  ASSERT_TRUE(h2.started());
  ASSERT_TRUE(waitListening("127.0.0.7")) << h2.output();

  Client c(settings("h2.test"));
  for (int i = 0; i < 3; ++i) {
    auto cfg = c.Config(Context::withTimeout(seconds(12)));
    ASSERT_OK(cfg);
  }
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto list = c.Servers(Context::withTimeout(seconds(12)));
      if (list.ok() && list->has_value() && (*list)->size() == 1) ++good;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 4);

  // The server speaks nothing but HTTP/2 over TLS, and saw one connection for all seven calls.
  struct Head : ResponseSink {
    bool begin(const ResponseHead& h) override { head = h; return true; }
    bool write(std::string_view) override { return true; }
    ResponseHead head;
  } sink;
  Request req{"GET", "https://h2.test/app/config", {}, std::nullopt};
  auto head = c.domainClient().send(Context::withTimeout(seconds(12)), req, sink);
  ASSERT_OK(head);
  EXPECT_EQ(head->httpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(c.domainClient().connectionsOpened(), 1);
  // (The readiness probe above opened a plain TCP connection too; it never got to TLS.)
  std::string log = h2.output();
  size_t tlsSessions = 0;
  for (size_t at = log.find("negotiated protocol: h2"); at != std::string::npos;
       at = log.find("negotiated protocol: h2", at + 1)) {
    ++tlsSessions;
  }
  EXPECT_EQ(tlsSessions, 1u) << log;

  // A pooled client closes connections left idle for its idle time-out (30 s for the domain
  // client; 1 s here), without waiting for another request.
  auto closedSessions = [&h2] {
    std::string out = h2.output();
    size_t n = 0;
    for (size_t at = out.find("] closed\n"); at != std::string::npos;
         at = out.find("] closed\n", at + 1)) {
      ++n;
    }
    return n;
  };
  ClientOptions o;
  o.caFile = ca_->caFile();
  o.idleTimeout = seconds(1);
  PooledClient shortIdle(o);
  ASSERT_OK(shortIdle.send(Context::withTimeout(seconds(12)), req, sink));
  size_t before = closedSessions();
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_EQ(closedSessions(), before + 1) << h2.output();
}

TEST_F(BackendNet, HTTP1ServerKeepsOneConnectionAcrossCalls) {
  Peer primary(kPrimary, leaf_);
  answer(primary.srv(), "/app/config", 200, kConfigJSON);
  primary.start();
  Client c(settings());
  for (int i = 0; i < 3; ++i) {
    auto cfg = c.Config(Context::withTimeout(seconds(12)));
    ASSERT_OK(cfg);
  }
  auto seen = primary.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
  EXPECT_EQ(c.domainClient().connectionsOpened(), 1);
}

// After a night asleep the pooled connection is hours old, though libcurl's clock and the
// process's timers saw a moment: the first call after the wake makes a new one.
TEST_F(BackendNet, TheFirstCallAfterASleepMakesANewConnection) {
  Peer primary(kPrimary, leaf_);
  answer(primary.srv(), "/app/config", 200, kConfigJSON);
  primary.start();
  Client c(settings());
  ASSERT_OK(c.Config(Context::withTimeout(seconds(12))));
  ASSERT_OK(c.Config(Context::withTimeout(seconds(12))));
  base::setSleepClockOffset(std::chrono::hours(8));
  auto after = c.Config(Context::withTimeout(seconds(12)));
  base::setSleepClockOffset(seconds(0));
  ASSERT_OK(after);
  auto seen = primary.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort) << "awake: the connection is reused";
  EXPECT_NE(seen[2].remotePort, seen[0].remotePort) << "after the sleep: a new one";
  EXPECT_EQ(c.domainClient().connectionsOpened(), 2);
}

TEST_F(BackendNet, ProxyFromTheEnvironmentOnlyForDownloadsFromHosts) {
  Peer primary(kPrimary, leaf_), pinned(kPinned, leaf_);
  answer(primary.srv(), "/app/config", 200, kConfigJSON);
  answer(primary.srv(), "/download/mac", 200, "from primary", "application/octet-stream");
  answer(pinned.srv(), "/download/mac", 200, "from pinned", "application/octet-stream");
  primary.start();
  pinned.start();

  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://127.0.0.5:9", 1);  // nothing listens there
  Client c(settings());
  auto cfg = c.Config(Context::withTimeout(seconds(12)));
  auto dl = c.DownloadFile(Context::withTimeout(seconds(30)), "/download/mac",
                           (tmp_ / "update.bin").string());
  for (const char* v : vars) unsetenv(v);

  EXPECT_OK(cfg);
  ASSERT_OK(dl);
  // The host download went to the (dead) proxy; the pinned one connects directly.
  EXPECT_EQ(readFile(tmp_ / "update.bin"), "from pinned");
  ASSERT_EQ(primary.seen().size(), 1u);
  EXPECT_EQ(primary.seen()[0].target, "/app/config");
}

TEST_F(BackendNet, Downloads) {
  umask(022);
  enum Mode { kFallback, kBroken, kMissing };
  std::atomic<int> mode{kFallback};
  auto missing = [](httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  };
  auto broken = [](httplib::Response& res) {
    // Announces 100000 bytes, sends half, then drops the connection.
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::string half(50000, 'x');
                               sink.write(half.data(), half.size());
                               return false;
                             });
  };
  Peer primary(kPrimary, leaf_), pinned(kPinned, leaf_);
  primary.srv().Get("/download/mac", [&](const httplib::Request&, httplib::Response& res) {
    mode == kBroken ? broken(res) : missing(res);
  });
  pinned.srv().Get("/download/mac", [&](const httplib::Request&, httplib::Response& res) {
    if (mode == kFallback) return res.set_content("new contents", "application/octet-stream");
    mode == kBroken ? broken(res) : missing(res);
  });
  primary.start();
  pinned.start();
  Client c(settings());
  fs::path dest = tmp_ / "update.bin";
  auto download = [&] {
    return c.DownloadFile(Context::withTimeout(seconds(30)), "/download/mac", dest.string());
  };

  // 404 from the primary does not stop the walk; the pinned address answers and the existing,
  // longer file is replaced.
  std::ofstream(dest) << "old contents that were longer";
  auto st = download();
  ASSERT_OK(st);
  EXPECT_EQ(readFile(dest), "new contents");
  ASSERT_EQ(pinned.seen().size(), 1u);
  EXPECT_EQ(pinned.seen()[0].accept, "*/*");  // no headers of the API calls

  // A new file gets 0666 less the umask.
  fs::remove(dest);
  st = download();
  ASSERT_OK(st);
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Broken in mid-body everywhere: no file is left behind.
  mode = kBroken;
  fs::remove(dest);
  st = download();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("Get \"https://api.test/download/mac\": "));
  EXPECT_FALSE(fs::exists(dest));

  // Larger than the client takes: abandoned, nothing left behind.
  mode = kFallback;
  Settings capped = settings();
  capped.maxDownloadBytes = 5;
  Client small(capped);
  st = small.DownloadFile(Context::withTimeout(seconds(30)), "/download/mac", dest.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "download larger than 5 bytes");
  EXPECT_FALSE(fs::exists(dest));

  // 404 everywhere: the status line is the error's text, and an existing file is not touched.
  mode = kMissing;
  std::ofstream(dest) << "keep me";
  st = download();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "http 404: 404 Not Found");
  EXPECT_TRUE(isClientHTTPError(st.error()));
  EXPECT_EQ(readFile(dest), "keep me");
}

// A redirect may only lead to another https address: never to plain http, where anyone on the
// way could answer in the service's name.
TEST_F(BackendNet, RedirectsStayOnHttps) {
  Peer primary(kPrimary, leaf_), pinned(kPinned, leaf_);
  for (Peer* p : {&primary, &pinned}) {
    p->srv().Get("/app/config", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://api.test:443/plain/config");
    });
  }
  primary.start();
  pinned.start();
  Client c(settings());
  auto cfg = c.Config(Context::withTimeout(seconds(15)));
  ASSERT_FALSE(cfg.ok());
  // The wording is libcurl's own for a protocol it has been told not to use.
  EXPECT_THAT(cfg.error().message(), HasSubstr("Protocol \"http\" not supported"));
  for (Peer* p : {&primary, &pinned}) {
    for (const auto& seen : p->seen()) EXPECT_NE(seen.target, "/plain/config");
  }
}

TEST_F(BackendNet, SupportCallsSendTheExactBodyAndQuery) {
  Peer primary(kPrimary, leaf_);
  std::string posted;  // the body is read after the recording hook, so the handler keeps it
  primary.srv().Post("/support/tickets", [&](const httplib::Request& req, httplib::Response& res) {
    posted = req.body;
    res.status = 201;
    res.set_content("created, not JSON", "text/plain");
  });
  answer(primary.srv(), "/support/tickets", 200, R"({"tickets":[{"id":9,"messages":[]}]})");
  primary.start();

  Client c(settings());
  auto st = c.SupportTicket(Context::withTimeout(seconds(12)), "id 1&x", "  <help> me \n");
  ASSERT_OK(st);
  auto hist = c.SupportHistory(Context::withTimeout(seconds(12)), "id 1&x");
  ASSERT_OK(hist);
  ASSERT_TRUE(hist->has_value());
  ASSERT_EQ((*hist)->size(), 1u);
  EXPECT_EQ((**hist)[0].ID, 9);

  auto seen = primary.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(posted,
            R"({"app_user_id":"id 1\u0026x","source":"desktop","text":"\u003chelp\u003e me"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[1].target, "/support/tickets?app_user_id=id+1%26x");
}

TEST_F(BackendNet, LocalServiceEndToEnd) {
  fs::path src = QV_DEVSERVICE_DIR;
  auto data = base::parseStrict(readFile(src / "sample_data.json"));
  ASSERT_OK(data);
  (*data)["reply_after_seconds"] = 0.3;
  (*data)["download"] = (src / "sample_update.txt").string();
  std::ofstream(tmp_ / "data.json") << base::dumpIndented(*data);

  Child dev({QV_DEVSERVICE_BIN, "api", "--listen", "127.0.0.9:443", "--cert", leaf_.cert, "--key",
             leaf_.key, "--data", (tmp_ / "data.json").string()},
            tmp_ / "dev.log");
  ASSERT_TRUE(dev.started());
  ASSERT_TRUE(waitListening("127.0.0.9")) << dev.output();

  Client c(settings("dev.test"));
  auto ctx = [] { return Context::withTimeout(seconds(12)); };
  auto cfg = c.Config(ctx());
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->TunnelMTU, 1400);
  ASSERT_TRUE(cfg->BypassDomains.has_value());
  EXPECT_FALSE(cfg->BypassDomains->empty());
  ASSERT_TRUE(cfg->BypassNetworks.has_value());
  auto servers = c.Servers(ctx());
  ASSERT_OK(servers);
  ASSERT_TRUE(servers->has_value());
  ASSERT_EQ((*servers)->size(), 1u);
  EXPECT_EQ((**servers)[0].PublicKey.size(), 43u);

  ASSERT_OK(c.SupportTicket(ctx(), "user-1", "  The connection drops every hour  "));
  auto hist = c.SupportHistory(ctx(), "user-1");
  ASSERT_OK(hist);
  ASSERT_EQ((*hist)->size(), 1u);
  ASSERT_EQ((**hist)[0].Messages->size(), 1u);
  EXPECT_EQ((**hist)[0].Messages->at(0).Text, "The connection drops every hour");
  EXPECT_EQ((**hist)[0].Messages->at(0).Sender, "user");

  std::this_thread::sleep_for(milliseconds(500));
  hist = c.SupportHistory(ctx(), "user-1");
  ASSERT_OK(hist);
  ASSERT_EQ((**hist)[0].Messages->size(), 2u);
  EXPECT_EQ((**hist)[0].Messages->at(1).Sender, "admin");
  auto others = c.SupportHistory(ctx(), "user-2");
  ASSERT_OK(others);
  EXPECT_TRUE((*others)->empty());

  fs::path dest = tmp_ / "update.bin";
  auto dl = c.DownloadFile(Context::withTimeout(seconds(30)), "/download/mac", dest.string());
  ASSERT_OK(dl);
  EXPECT_EQ(readFile(dest), readFile(src / "sample_update.txt"));
}

}  // namespace
}  // namespace backend
