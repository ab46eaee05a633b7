#include <cstdio>
#include "ipc/server.h"

#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <system_error>

#include <gtest/gtest.h>

#include "base/format.h"
#include "eventually.h"
#include "ipc/client.h"
#include "ipc/test_support.h"
#include "status_assertions.h"

namespace ipc {
namespace {

using namespace ipc::testing;
using Clock = std::chrono::steady_clock;

// 48 characters, above the 32 that kMinTokenLength asks for. The refused-token test replaces the
// final 'f' with 'e', so a new value must not end in 'e'.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Short intervals, so the tests of time-driven behaviour run in well under a second each.
ServerTimings fast() {
  // The first-byte limit keeps its default of 2 s, so with these timings the header limit of 300
  // ms is what ends a connection that sends nothing. With a tick of 50 ms, an idle helper is
  // noticed between 300 ms and roughly 350 ms after its last accepted request.
  ServerTimings t;
  t.tick = 50ms;
  t.idleLimit = 300ms;
  t.shutdownGrace = 300ms;
  t.headerLimit = 300ms;
  // Has to stay well above headerLimit: the kept-alive test pauses for about 700 ms between two
  // requests on one connection and expects the second of them to be served.
  t.keepAliveIdle = 2s;
  return t;
}

TEST(ServerTest, EveryPathButConnectAnswersEveryMethodTheSameWay) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, /*daemon=*/true);
  ASSERT_NE(srv.port(), 0);
  const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  for (const char* m : methods) {
    for (const char* path : {"/ping", "/disconnect", "/quit"}) {
      RawAnswer a = exchange(srv.port(), m, path, kToken);
      EXPECT_EQ(a.status, 200) << m << " " << path;
      EXPECT_EQ(a.body, "{\"ok\":true}\n") << m << " " << path;
      EXPECT_EQ(header(a, "Content-Type"), "application/json") << m << " " << path;
    }
    RawAnswer st = exchange(srv.port(), m, "/status", kToken);
    EXPECT_EQ(st.status, 200) << m;
    EXPECT_EQ(st.body, R"({"state":"disconnected","since":0,"rx_bytes":0,"tx_bytes":0,"stats":""})"
                       "\n")
        << m;
  }
  // "/connect" brings a session up for POST only; every other method is refused whatever its
  // body, and nothing reaches the tunnel.
  RawAnswer empty = exchange(srv.port(), "POST", "/connect", kToken);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "EOF\n");  // no body: the decoder's end-of-input text
  EXPECT_EQ(header(empty, "Content-Type"), "text/plain; charset=utf-8");
  for (const char* m : methods) {
    if (std::string(m) == "POST") continue;
    for (const std::string& body : {std::string(), connectBody(R"("host":"h","port":1)")}) {
      RawAnswer a = exchange(srv.port(), m, "/connect", kToken, body);
      EXPECT_EQ(a.status, 405) << m;
      EXPECT_EQ(a.body, "method not allowed\n") << m;
      EXPECT_EQ(header(a, "Allow"), "POST") << m;
      EXPECT_TRUE(a.closed) << m;
    }
  }
  // Without the token the refusal is the token's, whatever the method.
  EXPECT_EQ(exchange(srv.port(), "PUT", "/connect", "wrong").status, 403);
  EXPECT_TRUE(tun.ups().empty());
  RawAnswer a = exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("host":"h","port":1)"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(tun.ups().size(), 1u);

  // A chunked body where the router decodes it, and a refusal where it does not.
  const std::string whole = connectBody(R"("port":1,"mtu":1500)");
  const std::string first = whole.substr(0, 10), rest = whole.substr(10);
  std::string chunked = "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "X-Quorvantis-Token: " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        base::cat("a\r\n", first, "\r\n") +
                        [&] { char h[16]; std::snprintf(h, sizeof h, "%zx", rest.size()); return std::string(h); }() + "\r\n" + rest + "\r\n0\r\n\r\n";
  int fd = dialLoopback(srv.port());
  sendAll(fd, chunked);
  RawAnswer ch = parseAnswer(readUntilClose(fd, 3s));
  ::close(fd);
  EXPECT_EQ(ch.status, 200) << ch.head << ch.body;
  ASSERT_EQ(tun.ups().size(), 2u);
  EXPECT_EQ(tun.ups().back().mtu, 1500);
  fd = dialLoopback(srv.port());
  sendAll(fd, "GET /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  RawAnswer gch = parseAnswer(readUntilClose(fd, 3s));
  ::close(fd);
  EXPECT_EQ(gch.status, 405);
  EXPECT_EQ(gch.body, "method not allowed\n");

  // HEAD gets the status and headers only.
  RawAnswer head = exchange(srv.port(), "HEAD", "/ping", kToken);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Paths match exactly and with case: a trailing slash, a longer name or capitals give a 404 with
// an empty body, even when the token is right.
TEST(ServerTest, OtherPathsAreNotEndpoints) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  for (const char* path : {"/ping/", "/", "/pings", "/PING", "/status/x", "/connect/"}) {
    for (const char* m : {"GET", "PUT", "POST"}) {
      RawAnswer a = exchange(srv.port(), m, path, kToken, "", /*sendLength=*/false);
      EXPECT_EQ(a.status, 404) << m << " " << path;
      EXPECT_EQ(a.body, "") << path;
    }
  }
  // A query string is not part of the path.
  EXPECT_EQ(exchange(srv.port(), "GET", "/ping?x=1", kToken).status, 200);
}

TEST(ServerTest, RefusedTokensGet403AndRunNothing) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  std::optional<std::string> tokens[] = {
      std::nullopt, std::string(""), kToken.substr(0, kToken.size() - 1), kToken + "0",
      kToken.substr(0, kToken.size() - 1) + "e"};
  for (const auto& t : tokens) {
    for (const char* path : {"/ping", "/connect", "/disconnect", "/status", "/quit"}) {
      RawAnswer a = exchange(srv.port(), "POST", path, t, connectBody(R"("host":"h","port":1)"));
      EXPECT_EQ(a.status, 403) << path << " token=" << t.value_or("<none>");
      EXPECT_EQ(a.body, "forbidden\n") << path;
      EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(tun.calls().empty());
  EXPECT_FALSE(srv.done());
}

// A short token could be guessed by any local process: the helper refuses to start with one.
TEST(ServerTest, AShortTokenIsRefusedAtStart) {
  // 31 is one below kMinTokenLength, and the server after the loop starts with exactly 32, so both
  // sides of the limit are covered. Run can be called on the test's own thread here because it
  // returns the error instead of serving.
  for (const std::string& token : {std::string(""), std::string(31, 'a')}) {
    FakeTunnel tun;
    auto s = NewServer("127.0.0.1:0", token, 0, true, tun, noSignals({}));
    auto r = s->Run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), base::cat("helper token too short: ", token.size(),
                                             " characters, at least 32 needed"));
    EXPECT_TRUE(tun.calls().empty());
  }
  FakeTunnel tun;
  RunningServer srv(tun, std::string(32, 'a'), 0, true);
  EXPECT_NE(srv.port(), 0);
}

// SIGTERM (a service manager stopping the helper) and SIGINT bring the tunnel down and end Run,
// as a quit request does.
TEST(ServerTest, TermAndIntSignalsQuitLikeAQuitRequest) {
  for (int signo : {SIGTERM, SIGINT}) {
    FakeTunnel tun;
    std::vector<std::string> logs;
    std::mutex logMu;
    auto s = NewServer("127.0.0.1:0", kToken, 0, /*daemon=*/true, tun, {},
                       [&](std::string_view l) {
                         std::lock_guard<std::mutex> lock(logMu);
                         logs.emplace_back(l);
                       });
    auto run = std::async(std::launch::async, [&] { return s->Run(); });
    ASSERT_NE(s->waitListening(5s), 0);
    ASSERT_OK(tun.Up(session::Params{}));
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "signal " << signo;
    EXPECT_OK(run.get());
    EXPECT_EQ(tun.calls(), (std::vector<std::string>{"Up", "Down"}));
    std::lock_guard<std::mutex> lock(logMu);
    EXPECT_EQ(logs, std::vector<std::string>{base::cat("ipc: signal ", signo,
                                                       " — shutting down helper")});
  }
}

// The announced length of 22 is exactly the size of the second string: 18 characters of request
// line plus two CRLF pairs. A server that refused the request but kept the connection would find a
// complete GET /ping next in its input and answer that too.
TEST(ServerTest, RefusedRequestWithUnreadBodyClosesTheConnection) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  int fd = dialLoopback(srv.port());
  // Keep-alive request whose body would otherwise be read as the next request.
  sendAll(fd, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 22\r\n\r\n"
              "GET /ping HTTP/1.1\r\n\r\n");
  bool closed = false;
  RawAnswer a = parseAnswer(readUntilClose(fd, 3s, &closed));
  ::close(fd);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(header(a, "Connection"), "close");
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.body, "forbidden\n");  // and nothing after it
}

TEST(ServerTest, ConnectDecodingAndTunnelErrors) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{", 400, "unexpected EOF\n"},
      {"?x", 400, "invalid character '?' at offset 0\n"},
      {R"({"port":"443"})", 400,
       "json: cannot unmarshal string into field \"port\" of type int32\n"},
      {R"({"dns":["1.1.1.1","ns.example"]})", 400,
       "dns server \"ns.example\" is not an IP address\n"},
      {R"({"dns":["1.1.1.1 -setv6off Wi-Fi"]})", 400,
       "dns server \"1.1.1.1 -setv6off Wi-Fi\" is not an IP address\n"},
      {R"({"port":0,"uuid":"u"})", 400, "invalid port 0: must be 1 to 65535\n"},
      // The server's identity, key and short id are checked here too, with the texts a bring-up
      // gave for them when the engine was the first to look.
      {R"({"port":443,"uuid":"u"})", 500, "core start: invalid uuid: expected 32 hex chars\n"},
      {base::cat(R"({"port":443,"uuid":")", kUuid, R"(","public_key":"AAAA"})"), 500,
       "core start: publicKey must be 32 bytes\n"},
      {base::cat(R"({"port":443,"uuid":")", kUuid, R"(","public_key":")", kPublicKey,
                 R"(","short_id":"xy"})"),
       500, "core start: invalid shortID: hex: invalid byte: U+0078 'x'\n"},
      {base::cat(R"({"port":443,"uuid":")", kUuid, R"(","public_key":")", kPublicKey, R"("})"),
       500, "core start: invalid shortID: <nil>\n"},
  };
  for (const auto& c : cases) {
    RawAnswer a = exchange(srv.port(), "POST", "/connect", kToken, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_TRUE(tun.calls().empty());

  // Extra keys are ignored and the record reaches the tunnel as sent.
  RawAnswer ok = exchange(srv.port(), "POST", "/connect", kToken,
                          base::cat(R"({"host":"vpn.example","port":443,"uuid":")", kUuid,
                                    R"(","public_key":")", kPublicKey, R"(",)",
                                    R"("short_id":"0a","server_name":"sn","mtu":1400,)",
                                    R"("dns":["9.9.9.9"],"ad_block":true,"future":{"x":1}})"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(tun.ups().size(), 1u);
  EXPECT_EQ(tun.ups()[0], (session::Params{"vpn.example", 443, kUuid, kPublicKey, "0a", "sn",
                                           1400, {"9.9.9.9"}, true}));
}

// "/bypass" answers like "/connect": POST only, its body checked before anything reaches the
// tunnel, refused while no session is up, and the rules handed over as sent.
TEST(ServerTest, BypassReplacesTheRunningSessionsRules) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  const std::string rules = R"({"domains":["ru"],"tunnel_domains":["vk.ru"]})";
  RawAnswer idle = exchange(srv.port(), "POST", "/bypass", kToken, rules);
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.body, "not connected\n");
  EXPECT_EQ(exchange(srv.port(), "POST", "/bypass", "wrong-token", rules).status, 403);
  RawAnswer get = exchange(srv.port(), "GET", "/bypass", kToken, rules);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(header(get, "Allow"), "POST");

  ASSERT_EQ(exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("port":443)")).status,
            200);
  struct Case {
    const char* body;
    std::string answer;
  } bad[] = {
      {"", "EOF\n"},
      {R"({"networks":"10.0.0.0/8"})",
       "json: cannot unmarshal string into field \"networks\" of type []string\n"},
      {R"({"domains":["ok.ru","-x.ru"]})", "bypass domains: \"-x.ru\": label \"-x\" starts or ends with '-'\n"},
      {R"({"tunnel_networks":["10.0.0.0/99"]})",
       "bypass tunnel_networks: \"10.0.0.0/99\": the prefix length must be a number from 0 to 32\n"},
  };
  for (const auto& c : bad) {
    RawAnswer a = exchange(srv.port(), "POST", "/bypass", kToken, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_TRUE(tun.bypassSets().empty());

  RawAnswer ok = exchange(srv.port(), "POST", "/bypass", kToken, rules);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  ASSERT_EQ(tun.bypassSets().size(), 1u);
  session::Bypass want;
  want.domains = {"ru"};
  want.tunnelDomains = {"vk.ru"};
  EXPECT_EQ(tun.bypassSets()[0], want);
}

TEST(ServerTest, FailedBringUpIs500WithTheTunnelsText) {
  FakeTunnel tun;
  tun.upError = "configure network: route add: exit status 2 <x> & y";
  RunningServer srv(tun, kToken, 0, true);
  RawAnswer a = exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("port":443)"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "configure network: route add: exit status 2 <x> & y\n");
}

// A tool's output or a name from outside can carry control characters; the answer carries
// them as escapes, so the one line feed that ends it is the only one, and no terminal sequence
// reaches whoever shows the text. Other bytes (Russian texts) pass unchanged.
TEST(ServerTest, ControlCharactersInAnErrorTextAreEscaped) {
  FakeTunnel tun;
  tun.upError = "нет сети: ip: exit status 1 (line1\nline2\r\t\x1b[31mred\x7f)";
  RunningServer srv(tun, kToken, 0, true);
  RawAnswer a = exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("port":443)"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "нет сети: ip: exit status 1 (line1\\nline2\\r\\t\\x1b[31mred\\x7f)\n");
}

// A body that stops coming ends at the body limit, whatever its framing, with the token or
// without; a coding other than plain chunked would be read until the peer closes, so it is
// refused before any of it is read.
TEST(ServerTest, EveryBodyHasADeadlineAndOnlyPlainChunkedIsRead) {
  FakeTunnel tun;
  ServerTimings t;
  t.bodyLimit = 200ms;
  RunningServer srv(tun, kToken, 0, true, t);
  const std::string head = "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken + "\r\n";
  for (const std::string& partial :
       {head + "Content-Length: 100\r\n\r\n{\"port\"", head + "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"port\"",
        head + "Transfer-Encoding: chunked\r\n\r\n"}) {
    int fd = dialLoopback(srv.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, partial);
    // Without a body deadline this connection would stay open for as long as the peer likes.
    bool closed = false;
    readUntilClose(fd, 10s, &closed);
    EXPECT_TRUE(closed) << partial;
    ::close(fd);
  }
  struct Case {
    std::string headers;
    int status;
    std::string body;
  } refused[] = {
      {"Transfer-Encoding: gzip, chunked\r\n", 501, "transfer coding not supported: gzip, chunked\n"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501,
       "transfer coding not supported: gzip\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400,
       "both Transfer-Encoding and Content-Length\n"},
  };
  for (const auto& c : refused) {
    int fd = dialLoopback(srv.port());
    ASSERT_GE(fd, 0);
    // The body is never finished: the answer must not wait for it.
    sendAll(fd, head + c.headers + "\r\n5\r\n{}");
    bool closed = false;
    RawAnswer a = parseAnswer(readUntilClose(fd, 10s, &closed));
    EXPECT_EQ(a.status, c.status) << c.headers;
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_TRUE(tun.ups().empty());
}

TEST(ServerTest, StatusAnswerKeyOrderAndEscapes) {
  FakeTunnel tun;
  tun.stats = R"({"tcp":{"open":2},"last_err":"<dial> & fail"})";
  // The time is 1700000123.999 s and the answer must say 1700000123: fractions of a second are cut
  // off, not rounded.
  tun.sinceOverride = std::chrono::system_clock::time_point(std::chrono::seconds(1700000123)) +
                      std::chrono::milliseconds(999);
  RunningServer srv(tun, kToken, 0, true);
  // The first counter is the largest 64-bit unsigned value. Going through a signed integer would
  // turn it into -1, and through a double into 18446744073709551616.
  tun.setCounters(18446744073709551615ull, 42);
  RawAnswer a = exchange(srv.port(), "GET", "/status", kToken);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"state":"disconnected","since":1700000123,"rx_bytes":18446744073709551615,)"
            R"("tx_bytes":42,"stats":"{\"tcp\":{\"open\":2},\"last_err\":\"\u003cdial\u003e \u0026 fail\"}"})"
            "\n");
}

// The health goes with a connected tunnel only: a disconnected one has none to give.
TEST(ServerTest, StatusCarriesTheHealthOnlyWhileConnected) {
  FakeTunnel tun;
  tun.health = "server_unreachable";
  RunningServer srv(tun, kToken, 0, true);
  RawAnswer off = exchange(srv.port(), "GET", "/status", kToken);
  EXPECT_EQ(off.body.find("health"), std::string::npos) << off.body;
  ASSERT_EQ(exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("port":443)")).status, 200);
  RawAnswer on = exchange(srv.port(), "GET", "/status", kToken);
  EXPECT_NE(on.body.find(R"(,"health":"server_unreachable"})"), std::string::npos) << on.body;
  auto back = decodeStatus(on.body);
  ASSERT_OK(back);
  EXPECT_EQ(back->state, "connected");
  EXPECT_EQ(back->health, "server_unreachable");
}

TEST(ServerTest, StatusDuringConnectIsAnsweredAfterIt) {
  FakeTunnel tun;
  tun.upDelay = 400ms;
  RunningServer srv(tun, kToken, 0, true);
  auto connect = std::async(std::launch::async, [&] {
    return exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("host":"h","port":1)"));
  });
  // Asked once the bring-up holds the tunnel: the answer waits for it and says connected.
  ASSERT_TRUE(testsupport::eventually([&] { return tun.upsBegun() == 1; }, 10s));
  RawAnswer st = exchange(srv.port(), "GET", "/status", kToken);
  EXPECT_NE(st.body.find(R"("state":"connected")"), std::string::npos) << st.body;
  EXPECT_EQ(connect.get().status, 200);
}

TEST(ServerTest, HeaderMustArriveWithinTheLimitBodyMayTakeLonger) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true, fast());
  {
    // Nothing sent: closed after the limit, no answer.
    int fd = dialLoopback(srv.port());
    auto start = Clock::now();
    bool closed = false;
    std::string got = readUntilClose(fd, 3s, &closed);
    auto took = Clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  {
    // Half a header, trickled: the limit counts from the start, not from the last byte.
    int fd = dialLoopback(srv.port());
    auto start = Clock::now();
    sendAll(fd, "GET /ping HTTP/1.1\r\n");
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      sendAll(fd, "X-A: b\r\n");
    }
    bool closed = false;
    std::string got = readUntilClose(fd, 3s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    // The header in time, the body later than the limit: answered.
    const std::string late = connectBody(R"("port":1)");
    int fd = dialLoopback(srv.port());
    sendAll(fd, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "X-Quorvantis-Token: " +
                    kToken + "\r\nContent-Length: " + std::to_string(late.size()) + "\r\n\r\n");
    std::this_thread::sleep_for(600ms);
    sendAll(fd, late);
    RawAnswer a = parseAnswer(readUntilClose(fd, 3s));
    ::close(fd);
    EXPECT_EQ(a.status, 200);
  }
}

TEST(ServerTest, KeptAliveConnectionServesSeveralRequests) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true, fast());
  int fd = dialLoopback(srv.port());
  std::string req =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken + "\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, req);
    std::this_thread::sleep_for(i == 1 ? 500ms : 10ms);  // idle longer than the header limit
    std::string got = readOneAnswer(fd, 10s);
    EXPECT_EQ(parseAnswer(got).status, 200) << i;
  }
  ::close(fd);
}

TEST(ServerTest, DaemonQuitTakesTunnelDownAndKeepsServing) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, /*daemon=*/true, fast());
  RawAnswer a = exchange(srv.port(), "POST", "/quit", kToken);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  // Checked straight after the answer, so the tear-down must be finished before /quit is answered.
  EXPECT_EQ(tun.calls(), std::vector<std::string>{"Down"});
  // No watchdog in daemon mode: idle far past the limit, it still answers.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(exchange(srv.port(), "GET", "/ping", kToken).status, 200);
  EXPECT_FALSE(srv.done());
  EXPECT_TRUE(srv.logs().empty());
}

TEST(ServerTest, QuitAnswersThenEndsTheHelper) {
  FakeTunnel tun;
  ServerTimings t = fast();
  t.idleLimit = 60s;
  t.shutdownGrace = 3s;
  RunningServer srv(tun, kToken, 0, false, t);
  Client c(srv.addr(), kToken);
  ASSERT_OK(c.Ping());
  // Keep an idle kept-alive connection open: it must not hold the shutdown up.
  int idle = dialLoopback(srv.port());
  sendAll(idle,
          "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken + "\r\n\r\n");
  EXPECT_EQ(parseAnswer(readOneAnswer(idle, 10s)).status, 200);

  auto start = Clock::now();
  auto q = c.Quit();
  EXPECT_OK(q);
  ASSERT_TRUE(srv.waitDone(5s));
  EXPECT_LT(Clock::now() - start, 1s);  // the idle connection did not use up the grace period
  EXPECT_FALSE(srv.result().has_value());
  EXPECT_EQ(tun.calls(), std::vector<std::string>{"Down"});
  bool closed = false;
  readUntilClose(idle, 1s, &closed);
  EXPECT_TRUE(closed);
  ::close(idle);
  EXPECT_EQ(dialLoopback(srv.port()), -1);  // no longer listening
}

TEST(ServerTest, ShutdownLetsRequestsInFlightFinishWithinTheGrace) {
  FakeTunnel tun;
  tun.stateDelay = 150ms;
  RunningServer srv(tun, kToken, 0, false, fast());
  auto status = std::async(std::launch::async, [&] {
    return exchange(srv.port(), "GET", "/status", kToken);
  });
  ASSERT_TRUE(testsupport::eventually([&] { return srv.server().requestsInFlight() == 1; }, 10s));
  srv.server().triggerQuit();
  ASSERT_TRUE(srv.waitDone(2s));
  RawAnswer a = status.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"state\""), std::string::npos);
}

TEST(ServerTest, ShutdownCutsStragglersAfterTheGrace) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, false, fast());
  // A header whose body never comes: the request stays in flight.
  int fd = dialLoopback(srv.port());
  sendAll(fd, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken +
                  "\r\nContent-Length: 100\r\n\r\n{");
  ASSERT_TRUE(testsupport::eventually([&] { return srv.server().requestsInFlight() == 1; }, 10s));
  auto start = Clock::now();
  srv.server().triggerQuit();
  ASSERT_TRUE(srv.waitDone(2s));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);  // the grace period was given
  EXPECT_LT(took, 1s);
  bool closed = false;
  readUntilClose(fd, 1s, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(tun.ups().empty());
}

TEST(ServerTest, NoConnectStartsAfterTheFinalTearDown) {
  FakeTunnel tun;
  tun.upDelay = 300ms;
  RunningServer srv(tun, kToken, 0, false, fast());
  auto first = std::async(std::launch::async, [&] {
    return exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("port":1)"));
  });
  ASSERT_TRUE(testsupport::eventually([&] { return tun.upsBegun() == 1; }, 10s));
  srv.server().triggerQuit();
  // Arrives while the first bring-up still runs and the listener is still open.
  auto second = std::async(std::launch::async, [&] {
    return exchange(srv.port(), "POST", "/connect", kToken, connectBody(R"("port":1)"));
  });
  ASSERT_TRUE(srv.waitDone(3s));
  EXPECT_EQ(first.get().status, 200);
  int s = second.get().status;
  EXPECT_TRUE(s == 200 || s == 503 || s == 0) << s;
  auto calls = tun.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Down");
  EXPECT_EQ(tun.State(), "disconnected");
}

TEST(ServerTest, WatchdogEndsHelperWhenGuiProcessExits) {
  // The fork comes before this test starts its server, because a child gets only the calling
  // thread and would inherit any lock another thread held at that moment. It leaves through _exit,
  // which skips the exit handlers and stream flushing that belong to the parent.
  pid_t gui = ::fork();
  if (gui == 0) {
    ::usleep(400 * 1000);
    ::_exit(0);
  }
  ASSERT_GT(gui, 0);
  FakeTunnel tun;
  // A positive process id makes the watchdog follow that process. The numbers have to keep their
  // order: idle limit 300 ms, then the check at 350 ms, then the child's exit at 400 ms.
  RunningServer srv(tun, kToken, gui, false, fast());
  // Longer than the idle limit without a request: a watched GUI process keeps the helper alive.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(srv.done());
  ::waitpid(gui, nullptr, 0);
  // Taken after waitpid, since an exited child keeps its process id until it has been reaped.
  auto exited = Clock::now();
  ASSERT_TRUE(srv.waitDone(2s));
  EXPECT_LT(Clock::now() - exited, 1s);  // within a tick or so
  EXPECT_FALSE(srv.result().has_value());
  EXPECT_EQ(srv.logs(), std::vector<std::string>{"ipc: GUI process " + std::to_string(gui) +
                                                 " gone — shutting down helper"});
  EXPECT_EQ(tun.calls(), std::vector<std::string>{"Down"});
}

TEST(ServerTest, IdleHelperEndsAfterTheLimitAndRefusalsDoNotCount) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, false, fast());
  Client c(srv.addr(), kToken);
  Client wrong(srv.addr(), "nope");
  // Accepted requests more often than the limit keep it alive.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_OK(c.Ping()) << i;
  }
  auto last = Clock::now();
  // Refused ones do not.
  for (int i = 0; i < 8 && !srv.done(); ++i) {
    EXPECT_FALSE(wrong.Ping().ok());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(srv.waitDone(2s));
  auto after = Clock::now() - last;
  EXPECT_GE(after, 300ms);
  EXPECT_LT(after, 300ms + 50ms + 400ms);  // limit + one tick + scheduling slack
  EXPECT_EQ(srv.logs(), std::vector<std::string>{"ipc: GUI idle > 300ms — shutting down helper"});
  EXPECT_EQ(tun.calls(), std::vector<std::string>{"Down"});
}

// Pins the defaults that a real helper runs with, since many tests here override them. The
// comparison converts units, so 90000 ms equals 90 s.
TEST(ServerTest, DefaultIdleLimitPrintsAsMinutesAndSeconds) {
  ServerTimings t;
  EXPECT_EQ(t.idleLimit, 90s);
  EXPECT_EQ(t.tick, 5s);
  EXPECT_EQ(t.shutdownGrace, 3s);
  EXPECT_EQ(t.headerLimit, 5s);
}

// Six sources ask for the stop at nearly the same time: four threads, the /quit request and the
// watchdog at its first tick after 50 ms. The tunnel must still be taken down exactly once.
TEST(ServerTest, ManyQuitsStopOnce) {
  FakeTunnel tun;
  ServerTimings t = fast();
  t.idleLimit = 1ms;  // the watchdog fires at its first tick, alongside the rest
  RunningServer srv(tun, kToken, 0, false, t);
  std::vector<std::thread> quitters;
  for (int i = 0; i < 4; ++i) quitters.emplace_back([&] { srv.server().triggerQuit(); });
  // The answer is ignored, because the server may already be stopping when this request arrives.
  exchange(srv.port(), "POST", "/quit", kToken);
  for (auto& q : quitters) q.join();
  ASSERT_TRUE(srv.waitDone(2s));
  EXPECT_EQ(tun.calls(), std::vector<std::string>{"Down"});
}

TEST(ServerTest, BindFailuresAreReturnedAtOnce) {
  FakeTunnel tun;
  // Holds its port for the whole test, so the first case below meets an address that is really in
  // use.
  RunningServer first(tun, kToken, 0, true);
  // An empty host and the zero addresses would listen on all interfaces, and localhost is a name
  // rather than an address literal, so each is turned down. In "::1:0" the port cannot be told
  // from the address without brackets, and 70000 is above the highest port, 65535.
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {first.addr(), "listen tcp " + first.addr() + ": bind: Address already in use"},
      {"0.0.0.0:0", "listen tcp 0.0.0.0:0: not a loopback address; the helper listens only on "
                    "127.0.0.0/8 or [::1]"},
      {":0", "listen tcp :0: not a loopback address; the helper listens only on 127.0.0.0/8 or "
             "[::1]"},
      {"192.0.2.1:8080", "listen tcp 192.0.2.1:8080: not a loopback address; the helper listens "
                         "only on 127.0.0.0/8 or [::1]"},
      {"localhost:0", "listen tcp localhost:0: not a loopback address; the helper listens only "
                      "on 127.0.0.0/8 or [::1]"},
      {"[::]:0", "listen tcp [::]:0: not a loopback address; the helper listens only on "
                 "127.0.0.0/8 or [::1]"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port \"70000\""},
      {"::1:0", "listen tcp ::1:0: too many colons in address"},
  };
  for (const auto& c : cases) {
    FakeTunnel t2;
    auto s = NewServer(c.addr, kToken, 0, false, t2, noSignals({}));
    auto start = Clock::now();
    auto r = s->Run();
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_LT(Clock::now() - start, 1s);
    // A server that never came to listen has no tunnel to end, so not even a Down is expected.
    EXPECT_TRUE(t2.calls().empty());
  }
}

TEST(ServerTest, OtherLoopbackAddressesServe) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true, {}, "127.0.0.2:0");
  ASSERT_NE(srv.port(), 0);
  Client c("127.0.0.2:" + std::to_string(srv.port()), kToken);
  EXPECT_OK(c.Ping());
}

// A raw request with extra header lines; the answer and whether the connection was closed.
RawAnswer rawRequest(int port, const std::string& head, const std::string& body = "") {
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  // Adds only the blank line that ends the header, so `head` must finish with the CRLF of its last
  // header line. Without it the server would go on waiting for the rest of the header.
  sendAll(fd, head + "\r\n" + body);
  bool closed = false;
  RawAnswer a = parseAnswer(readUntilClose(fd, 5s, &closed));
  a.closed = closed;
  ::close(fd);
  return a;
}

// A page in a browser can reach loopback ports; it sends an Origin, or (DNS rebinding) its own
// host name as Host. Such requests are refused before the token is looked at, even with it.
TEST(ServerTest, BrowserRequestsAreRefusedBeforeTheToken) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: localhost:" + port + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: [::1\r\n", 403},
      {"Host: [::1]x\r\n", 403},
      {"Host: 10.0.0.1:" + port + "\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: 127.0.0.2\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"", 200},  // no Host at all: not a browser
      // Two of them, whichever comes first: only one would be checked.
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nHost: 127.0.0.1\r\n", 400},
  };
  const std::string body = connectBody(R"("host":"h","port":1)");
  for (const auto& c : cases) {
    for (const char* path : {"/status", "/connect"}) {
      std::string head = base::cat("POST ", path, " HTTP/1.1\r\n", c.headers,
                                   "X-Quorvantis-Token: ", kToken, "\r\nContent-Length: ",
                                   body.size(), "\r\nConnection: close\r\n");
      RawAnswer a = rawRequest(srv.port(), head, body);
      EXPECT_EQ(a.status, c.status) << c.headers << path;
      if (c.status == 403) {
        EXPECT_EQ(a.body, "forbidden\n") << c.headers;
      }
    }
  }
  // Only the accepted /connect requests reached the tunnel.
  EXPECT_EQ(tun.ups().size(), 4u);
}

TEST(ServerTest, APortOutsideItsRangeIsAClearError) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  for (int port : {0, -1, 65536, 70000}) {
    RawAnswer a = exchange(srv.port(), "POST", "/connect", kToken,
                           connectBody(base::cat(R"("host":"h","port":)", port)));
    EXPECT_EQ(a.status, 400) << port;
    EXPECT_EQ(a.body, base::cat("invalid port ", port, ": must be 1 to 65535\n"));
  }
  EXPECT_TRUE(tun.ups().empty());
  for (int port : {1, 65535}) {
    RawAnswer a = exchange(srv.port(), "POST", "/connect", kToken,
                           connectBody(base::cat(R"("host":"h","port":)", port)));
    EXPECT_EQ(a.status, 200) << port;
  }
}

// Idle connections cannot lock a client out: at the cap a new connection closes the oldest one
// not inside a request, whether it never sent anything, sent half a header, or idles after an
// answer. Only when every connection is inside a request is the new one answered 503.
TEST(ServerTest, AtTheCapANewConnectionClosesTheOldestIdleOne) {
  FakeTunnel tun;
  ServerTimings t;
  t.maxConnections = 3;
  t.firstByteLimit = 30s;  // nothing here ends by a limit
  t.headerLimit = 30s;
  RunningServer srv(tun, kToken, 0, true, t);
  // Each one counted by the server before the next is dialled, so "oldest" is dialling order.
  auto waitOpen = [&](size_t n) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (srv.server().connectionsOpen() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    return srv.server().connectionsOpen() == n;
  };
  int silent = dialLoopback(srv.port());
  ASSERT_TRUE(waitOpen(1));
  int halfHeader = dialLoopback(srv.port());
  sendAll(halfHeader, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(waitOpen(2));
  int keptAlive = dialLoopback(srv.port());
  sendAll(keptAlive, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken +
                         "\r\n\r\n");
  for (int fd : {silent, halfHeader, keptAlive}) ASSERT_GE(fd, 0);
  // The kept-alive one has had its answer and is idle again, the newest idle of the three.
  pollfd answered{keptAlive, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 10000), 1);
  char buf[4096];
  ssize_t got = ::recv(keptAlive, buf, sizeof buf, 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(parseAnswer(std::string(buf, static_cast<size_t>(got))).status, 200);
  auto end = std::chrono::steady_clock::now() + 10s;
  // All three idle as the server sees them: the half header read out of its socket too.
  while (srv.server().idleConnections() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(srv.server().connectionsOpen(), 3u);
  ASSERT_EQ(srv.server().idleConnections(), 3u);

  // Each new connection finds the cap full; the idle ones go, oldest first.
  std::vector<int> fresh;
  for (int oldest : {silent, halfHeader, keptAlive}) {
    fresh.push_back(dialLoopback(srv.port()));
    bool closed = false;
    readUntilClose(oldest, 10s, &closed);
    EXPECT_TRUE(closed);
  }
  // The evicted ones have ended and the fresh ones are being served (idle).
  end = std::chrono::steady_clock::now() + 10s;
  while (srv.server().connectionsOpen() != 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // A request on yet another connection is served, the fresh idle ones giving way.
  EXPECT_EQ(exchange(srv.port(), "GET", "/ping", kToken).status, 200);
  for (int fd : {silent, halfHeader, keptAlive}) ::close(fd);
  for (int fd : fresh) ::close(fd);
}

TEST(ServerTest, AtTheCapWithEveryConnectionInsideARequestANewOneIsAnswered503) {
  FakeTunnel tun;
  ServerTimings t;
  t.maxConnections = 2;
  RunningServer srv(tun, kToken, 0, true, t);
  // Headers whose bodies never come: both requests stay in flight.
  std::vector<int> inFlight;
  for (int i = 0; i < 2; ++i) {
    int fd = dialLoopback(srv.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvantis-Token: " + kToken +
                    "\r\nContent-Length: 100\r\n\r\n{");
    inFlight.push_back(fd);
  }
  // Until the server has read both headers they count as idle and a new connection evicts one.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (srv.server().requestsInFlight() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(srv.server().requestsInFlight(), 2u);
  RawAnswer busy = exchange(srv.port(), "GET", "/ping", kToken);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "helper busy\n");
  EXPECT_TRUE(busy.closed);
  ::close(inFlight[0]);
  RawAnswer ok;
  for (int i = 0; i < 100 && ok.status != 200; ++i) {
    ok = exchange(srv.port(), "GET", "/ping", kToken);
    if (ok.status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ok.status, 200);
  ::close(inFlight[1]);
}

TEST(ServerTest, ANewConnectionThatSendsNothingIsClosedSoon) {
  FakeTunnel tun;
  ServerTimings t;
  // The read below waits at most 3 s, less than the header limit of 5 s, so a close seen by then
  // must come from the 200 ms first-byte limit.
  t.firstByteLimit = 200ms;
  t.headerLimit = 5s;
  RunningServer srv(tun, kToken, 0, true, t);
  int fd = dialLoopback(srv.port());
  ASSERT_GE(fd, 0);
  // Closed well before the header limit, which would have given it 5 s.
  bool closed = false;
  readUntilClose(fd, 3s, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST(ServerTest, AThreadThatCannotStartIsAnswered503) {
  FakeTunnel tun;
  ServerTimings t;
  // Throws what std::thread itself throws when the system has no thread to give. The server must
  // answer 503 without the connection's thread and go on accepting, which is why the request is
  // made three times and the server must still be running afterwards.
  t.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  RunningServer srv(tun, kToken, 0, true, t);
  ASSERT_NE(srv.port(), 0);
  for (int i = 0; i < 3; ++i) {
    RawAnswer a = exchange(srv.port(), "GET", "/ping", kToken);
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.closed);
  }
  EXPECT_FALSE(srv.done());
}

TEST(ServerTest, HeaderBytesAreCapped) {
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true);
  auto filler = [](size_t lines) {
    std::string h;
    for (size_t i = 0; i < lines; ++i) {
      // One line is 114 bytes with a one-digit index and 116 with three digits. 100 lines come to
      // 11490 bytes, under the default cap of 16384, and 1000 lines to 115890, far above it.
      h += base::cat("X-Filler-", i, ": ", std::string(100, 'a'), "\r\n");
    }
    return h;
  };
  const std::string start = base::cat("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                      "X-Quorvantis-Token: ", kToken, "\r\nConnection: close\r\n");
  EXPECT_EQ(rawRequest(srv.port(), start + filler(100)).status, 200);  // about 12 KiB
  RawAnswer big = rawRequest(srv.port(), start + filler(1000));         // about 120 KiB
  // Only a success is ruled out, since the connection may be closed before an answer has been
  // read.
  EXPECT_NE(big.status, 200);
  EXPECT_TRUE(big.closed);
}

}  // namespace
}  // namespace ipc
