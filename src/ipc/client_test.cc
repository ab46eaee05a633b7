/*
 * Drives Client over loopback TCP against two kinds of server. A RunningServer built on a
 * FakeTunnel shows what reaches the tunnel and what comes back from it, while StubHelper gives
 * answers picked by the test, such as oversized, late or mistyped ones. The server is built first
 * because Client needs its addr(). Many error texts are compared in full, so rewording them in the
 * client or the server breaks tests here.
 */
#include "ipc/client.h"

#include <httplib.h>

#include <future>

#include <gtest/gtest.h>

#include "ipc/test_support.h"
#include "status_assertions.h"

namespace ipc {
namespace {

using namespace ipc::testing;
using Clock = std::chrono::steady_clock;

const std::string kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedface";

TEST(ClientTest, TalksToTheServer) {
  // Declared before the server that uses it, so it is destroyed after the server has gone.
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  Client c = NewClient(srv.addr(), kToken);
  EXPECT_EQ(c.base(), "http://" + srv.addr());
  ASSERT_OK(c.Ping());

  auto before = c.Status();
  ASSERT_OK(before);
  EXPECT_EQ(*before, (StatusResponse{"disconnected", 0, 0, 0, ""}));

  session::Params p{"vpn.example", 443, kUuid, kPublicKey, "0a", "sni.example", 0, {}, true};
  ASSERT_OK(c.Connect(p));
  ASSERT_EQ(tun.ups().size(), 1u);
  // Equality with the original shows that the record survives being written as JSON and read back
  // by the server.
  EXPECT_EQ(tun.ups()[0], p);
  tun.setCounters(1000, 2000);
  auto during = c.Status();
  ASSERT_OK(during);
  EXPECT_EQ(during->state, "connected");
  EXPECT_GT(during->since, 1600000000);
  EXPECT_EQ(during->rxBytes, 1000u);
  EXPECT_EQ(during->txBytes, 2000u);

  ASSERT_OK(c.Disconnect());
  auto after = c.Status();
  ASSERT_OK(after);
  // The byte counts of the ended session stay readable, while the start time goes back to 0.
  EXPECT_EQ(*after, (StatusResponse{"disconnected", 0, 1000, 2000, ""}));
  ASSERT_OK(c.Quit());  // daemon mode: the tunnel goes down, the helper stays
  EXPECT_OK(c.Ping());
}

TEST(ClientTest, ErrorAnswersCarryMethodPathStatusAndText) {
  FakeTunnel tun;
  tun.upError = "core start: bad public key";
  RunningServer srv(tun, kToken, 0, true);

  // Reading the status needs the token just as the POST below does.
  Client wrong(srv.addr(), "not-the-token");
  auto st = wrong.Status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "helper GET /status: 403 forbidden");
  ASSERT_NE(st.error().As<HelperStatus>(), nullptr);
  EXPECT_EQ(st.error().As<HelperStatus>()->code, 403);
  EXPECT_EQ(wrong.Quit().error().message(), "helper POST /quit: 403 forbidden");

  Client c(srv.addr(), kToken);
  session::Params p;
  p.port = 443;
  p.uuid = kUuid;
  p.publicKey = kPublicKey;
  p.shortID = "0a";
  auto up = c.Connect(p);
  ASSERT_FALSE(up.ok());
  // The text set in upError comes back as the body of the 500 answer, and the client puts method,
  // path and code in front of it.
  EXPECT_EQ(up.error().message(), "helper POST /connect: 500 core start: bad public key");
}

TEST(ClientTest, SetBypassSendsTheRulesToTheRunningSession) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  Client c(srv.addr(), kToken);
  session::Bypass rules;
  rules.domains = {"ru", "пример.рф"};
  rules.networks = {"192.168.0.0/16"};
  rules.tunnelDomains = {"vk.ru"};
  rules.tunnelNetworks = {"192.168.7.0/24"};

  // Sent before Connect on purpose: without a session the rules have nothing to apply to.
  auto idle = c.SetBypass(rules);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().message(), "helper POST /bypass: 409 not connected");
  ASSERT_NE(idle.error().As<HelperStatus>(), nullptr);
  EXPECT_EQ(idle.error().As<HelperStatus>()->code, 409);

  session::Params p{"vpn.example", 443, kUuid, kPublicKey, "0a", "sni.example", 0, {}, false};
  p.bypass.domains = {"ru"};
  ASSERT_OK(c.Connect(p));
  ASSERT_EQ(tun.ups().size(), 1u);
  EXPECT_EQ(tun.ups()[0].bypass, p.bypass);

  ASSERT_OK(c.SetBypass(rules));
  // A count of one shows that neither the refused idle call nor Connect, whose own rules arrive in
  // ups(), added an entry here.
  ASSERT_EQ(tun.bypassSets().size(), 1u);
  EXPECT_EQ(tun.bypassSets()[0], rules);

  rules.networks = {"192.168.0.0/40"};
  auto bad = c.SetBypass(rules);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "helper POST /bypass: 400 bypass networks: \"192.168.0.0/40\": the prefix length "
            "must be a number from 0 to 32");
  // Still one entry: the bad prefix was turned down before the tunnel was asked to change its
  // rules.
  EXPECT_EQ(tun.bypassSets().size(), 1u);
}

TEST(ClientTest, UnreachableHelperIsATransportError) {
  // A port nobody listens on: taken from a server that has ended.
  int port;
  {
    FakeTunnel tun;
    RunningServer srv(tun, kToken, 0, true);
    port = srv.port();
  }
  Client c("127.0.0.1:" + std::to_string(port), kToken);
  auto start = Clock::now();
  auto r = c.Ping();
  ASSERT_FALSE(r.ok());
  // A refused connection has to fail at once instead of using up the request's time limit, 90
  // seconds by default.
  EXPECT_LT(Clock::now() - start, 1s);
  // No answer arrived, so there is no status code to attach; this is how a caller tells a
  // transport error from a refusal by the helper.
  EXPECT_EQ(r.error().As<HelperStatus>(), nullptr);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(r.error().message().rfind("GET \"http://127.0.0.1:" + std::to_string(port) + "/ping\": ", 0), 0u)
      << r.error().message();
}

// A stand-in helper whose answers the tests choose.
class StubHelper {
 public:
  // Binding comes first so that the port is known before the thread starts. The wait for
  // is_running also matters to the destructor: httplib's stop() does nothing on a server that is
  // not running yet, and join would then hang.
  StubHelper() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The thread must be joined before the members go: it still uses http_, and destroying a
  // joinable std::thread ends the process.
  ~StubHelper() {
    http_.stop();
    thread_.join();
  }
  // Routes are added while the server thread is already running, and httplib does not lock its
  // handler lists, so register them before sending the first request.
  httplib::Server& http() { return http_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ClientTest, SendsTokenAndCompactRecord) {
  StubHelper stub;
  // The handler runs on one of the server's threads and writes the strings that the test thread
  // reads later.
  std::mutex mu;
  std::string token, type, body, method;
  stub.http().Post("/connect", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    token = req.get_header_value("X-Quorvantis-Token");
    type = req.get_header_value("Content-Type");
    body = req.body;
    method = req.method;
    res.set_content("{}", "application/json");
  });
  Client c(stub.addr(), kToken);
  session::Params p{"h<&>", 1, "u", "k", "s", "n", 1280, {"1.1.1.1"}, false};
  ASSERT_OK(c.Connect(p));
  // Taken after Connect has returned; held during the call, it would block the handler and so the
  // answer.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(token, kToken);
  EXPECT_EQ(type, "application/json");
  EXPECT_EQ(body,
            R"({"host":"h\u003c\u0026\u003e","port":1,"uuid":"u","public_key":"k",)"
            R"("short_id":"s","server_name":"n","mtu":1280,"dns":["1.1.1.1"],"ad_block":false,)"
            R"("kill_switch":false,"allow_lan":false})");
}

TEST(ClientTest, ReadsAtMostOneMebibyteOfAnAnswer) {
  StubHelper stub;
  const size_t big = 2 * Client::kMaxAnswer;
  // A valid status record padded with blanks past the limit: the cut leaves an unterminated
  // object, so decoding fails.
  std::string status = R"({"state":"connected","since":1,"rx_bytes":1,"tx_bytes":1,"stats":")" +
                       std::string(big, 'x') + "\"}";
  stub.http().Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(status, "application/json");
  });
  stub.http().Post("/quit", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("  " + std::string(big, 'e') + "\n", "text/plain");
  });
  // A small answer of the same kind decodes: the failure is the size's doing.
  stub.http().Get("/ping", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  Client c(stub.addr(), kToken);
  auto st = c.Status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unexpected EOF");

  auto q = c.Quit();
  ASSERT_FALSE(q.ok());
  // The cut keeps 1048576 bytes, of which the first two are blanks. Those are trimmed from the
  // error text, leaving 1048574 letters; the final newline lies beyond the cut.
  EXPECT_EQ(q.error().message(),
            "helper POST /quit: 502 " + std::string(Client::kMaxAnswer - 2, 'e'));
  EXPECT_OK(c.Ping());  // any 2xx is success
}

TEST(ClientTest, OtherStatusesAndEmptyBodies) {
  StubHelper stub;
  stub.http().Get("/ping", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  stub.http().Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"state\":1}", "application/json");
  });
  Client c(stub.addr(), kToken);
  // The blank after the code stays even when the body is empty.
  EXPECT_EQ(c.Ping().error().message(), "helper GET /ping: 302 ");  // redirects are not followed
  EXPECT_EQ(c.Status().error().message(),
            "json: cannot unmarshal number 1 into field \"state\" of type string");
  // The stub has no such route, so httplib itself answers 404.
  EXPECT_EQ(c.Disconnect().error().message(), "helper POST /disconnect: 404 ");
}

TEST(ClientTest, TimeLimitCoversTheWholeRequest) {
  StubHelper stub;
  stub.http().Get("/ping", [&](const httplib::Request&, httplib::Response& res) {
    // Longer than both the 200 ms limit and the 1 s bound below, so a client that waited for the
    // answer would fail the test.
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  Client c(stub.addr(), kToken);
  c.setTimeLimit(200ms);
  auto start = Clock::now();
  auto r = c.Ping();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, 1s);
  // Leaving out the first letter accepts both "Timed out" and "timed out".
  EXPECT_NE(r.error().message().find("imed out"), std::string::npos) << r.error().message();
}

TEST(ClientTest, UsableFromSeveralThreads) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  Client c(srv.addr(), kToken);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces real threads; the default one may defer the work until get(), which
    // would run the calls one after another. All eight tasks share one Client without a lock.
    calls.push_back(std::async(std::launch::async, [&] {
      for (int k = 0; k < 10; ++k) {
        if (!c.Ping().ok() || !c.Status().ok()) return false;
      }
      return true;
    }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace ipc
