// The real dial path against real peers on loopback: the development REALITY server with its
// own VLESS outbound or handing each stream to v2ray, an HTTP page, a UDP echo, and an ordinary
// TLS server as the dest that unauthenticated clients are spliced to.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/this_coro.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "loopback_port.h"
#include "netstack/errors.h"
#include "reality_fixture.h"
#include "status_assertions.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/server_dialer.h"
#include "vlessmini/proxy/server_params.h"
#include "vlessmini/proxy/server_reach.h"
#include "vlessmini/relay/udp_framing.h"

namespace realitytest {
namespace {

using namespace std::chrono_literals;

std::string text(base::ByteView b) { return std::string(b.begin(), b.end()); }

base::ByteView bytesOf(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Fetches /page with HTTP/1.0 over a command-1 stream; the whole answer, or the error.
asio::awaitable<base::Result<std::string>> fetchPage(std::shared_ptr<vlessmini::UpstreamServer> server,
                                                     uint16_t httpPort) {
  auto conn = co_await vlessmini::dialVLESS(server, "127.0.0.1", httpPort);
  if (!conn) co_return conn.error();
  std::string req = "GET /page HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (auto st = co_await (*conn)->write(bytesOf(req)); !st) co_return st.error();
  std::string got;
  std::vector<uint8_t> buf(7);  // small reads: the response header must still come off whole
  for (;;) {
    auto n = co_await (*conn)->readSome(buf);
    if (!n) {
      if (n.error().Is(tls::eofError()) || !got.empty()) break;
      co_return n.error();
    }
    got.append(reinterpret_cast<char*>(buf.data()), *n);
    if (buf.size() < 16384) buf.resize(16384);
  }
  co_return got;
}

// Sends the datagrams over a command-2 stream and reads as many back.
asio::awaitable<base::Result<std::vector<std::string>>> echoDatagrams(
    std::shared_ptr<vlessmini::UpstreamServer> server, uint16_t udpPort, std::vector<std::string> grams) {
  auto conn = co_await vlessmini::dialVLESSDirect(server, "127.0.0.1", udpPort, vlessmini::kCommandUDP);
  if (!conn) co_return conn.error();
  std::vector<std::string> back;
  vlessmini::UdpFrameDecoder frames;
  std::vector<uint8_t> buf(16384);
  for (const auto& g : grams) {
    base::Bytes frame;
    vlessmini::appendUdpFrame(frame, bytesOf(g));
    if (auto st = co_await (*conn)->write(frame); !st) co_return st.error();
    // One at a time: UDP may drop datagrams that queue up, even on loopback.
    while (back.size() < grams.size() && back.size() <= static_cast<size_t>(&g - grams.data())) {
      auto n = co_await (*conn)->readSome(buf);
      if (!n) co_return n.error();
      base::ByteView in(buf.data(), *n);
      while (!in.empty()) {
        size_t used = 0;
        auto status = frames.feed(in, used);
        in = in.subspan(used);
        if (status == vlessmini::FrameReader::Status::BadLength) co_return base::Error("bad frame");
        if (status == vlessmini::FrameReader::Status::Frame) back.push_back(text(frames.frame()));
      }
    }
  }
  (*conn)->close();
  co_return back;
}

class DialThroughServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string err = peers_.start(GetParam());
    ASSERT_EQ(err, "");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "devservice log:\n%s\n", peers_.realityLog().c_str());
      if (peers_.v2ray) std::fprintf(stderr, "v2ray log:\n%s\n", peers_.v2ray->output().c_str());
    }
    peers_.stop();
  }
  Peers peers_;
};

TEST_P(DialThroughServer, FetchesAPageWithCommandOne) {
  std::optional<base::Result<std::string>> got;
  runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(peers_.server(), peers_.page->port()); }, 30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_EQ((*got)->rfind("HTTP/1.", 0), 0u) << (*got)->substr(0, 40);
  EXPECT_NE((*got)->find(PageServer::body()), std::string::npos);
  EXPECT_EQ(peers_.record->tcp_dial_errors, 0u);
  EXPECT_EQ(peers_.record->reality_errors, 0u);
  EXPECT_EQ(peers_.record->vless_header_errors, 0u);
  EXPECT_EQ(peers_.record->outboundInterface(), "system-route");
  EXPECT_EQ(peers_.record->lastDialError(), "");
  EXPECT_EQ(peers_.dest->accepted(), 0);
}

TEST_P(DialThroughServer, EchoesDatagramsWithCommandTwo) {
  // v2ray 4.34 cuts datagrams into pieces of about 2 KiB (its buffer size), so the largest
  // datagram the framing allows is sent only through our own outbound.
  size_t largest = GetParam() ? 2000 : vlessmini::kUdpMaxDatagram;
  std::vector<std::string> grams = {"a", std::string(1400, 'b'), std::string(largest, 'c'), "last"};
  std::optional<base::Result<std::vector<std::string>>> got;
  runFor([&]() -> asio::awaitable<void> { got = co_await echoDatagrams(peers_.server(), peers_.echo->port(), grams); },
         30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_EQ(**got, grams);
}

// The engine's view of the same path: the dialer the helper installs, its stream ending at the
// server's close as a plain end of stream.
TEST_P(DialThroughServer, EngineDialerCarriesAPage) {
  // Not at the server's own address, 127.0.0.1: the engine's dialer refuses flows to that.
  PageServer page("127.0.0.2");
  std::optional<base::Result<std::string>> got;
  runFor(
      [&]() -> asio::awaitable<void> {
        auto server = peers_.server();
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        vlessmini::DialerSetup setup;
        setup.config = server->config;
        setup.serverAddresses = server->addrs;
        setup.executor = ex;
        setup.record = peers_.record;
        // The context outlives the dialer, as the engine's does.
        vlessmini::EngineContext ctx;
        auto dialer = vlessmini::serverDialerFactory()(setup);
        vlessmini::Destination dest{"127.0.0.2", page.port()};
        auto stream = co_await dialer->Dial(ctx, vlessmini::kCommandTCP, dest);
        if (!stream) {
          got = stream.error();
          co_return;
        }
        std::string req = "GET /page HTTP/1.0\r\nHost: 127.0.0.2\r\n\r\n";
        auto wrote = co_await (*stream)->Write(bytesOf(req));
        if (!wrote) {
          got = wrote.error();
          co_return;
        }
        std::string page;
        std::vector<uint8_t> buf(16384);
        for (;;) {
          auto n = co_await (*stream)->ReadSome(buf);
          if (!n) {
            if (!n.error().Is(netstack::errEOF())) got = n.error();
            break;
          }
          page.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        if (!got) got = page;
        // A cancelled engine dials nothing.
        ctx.cancel();
        auto late = co_await dialer->Dial(ctx, vlessmini::kCommandTCP, dest);
        if (late.ok()) got = base::Error("dial after cancel succeeded");
      },
      30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_NE((*got)->find(PageServer::body()), std::string::npos);
  EXPECT_EQ(peers_.record->tcp_dial_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outbound, DialThroughServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "V2ray" : "Own"; });

class RealityRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers;
    startError_ = peers_->start(false);
  }
  static void TearDownTestSuite() {
    peers_->stop();
    delete peers_;
  }
  void SetUp() override {
    ASSERT_EQ(startError_, "");
    peers_->record->startSession();
  }
  static Peers* peers_;
  static std::string startError_;
};
Peers* RealityRefusal::peers_ = nullptr;
std::string RealityRefusal::startError_;

// Each wrong parameter makes the server treat the client as a stranger and splice it to the dest,
// whose ordinary certificate the client refuses before a single VLESS byte is sent.
TEST_F(RealityRefusal, WrongParametersReachTheDestAndFail) {
  struct Case {
    const char* name;
    std::function<void(vlessmini::UpstreamServer&)> spoil;
  };
  const Case cases[] = {
      {"wrong public key", [](vlessmini::UpstreamServer& s) { s.config.publicKey[5] ^= 0x40; }},
      {"stale time", [](vlessmini::UpstreamServer& s) {
         s.reality.now = [] { return vlessmini::systemUnixNow() - 600; };
       }},
      {"unknown short id", [](vlessmini::UpstreamServer& s) { s.config.shortID = {0x0a, 0x1b, 0x2c, 0x3e}; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peers_->server();
    c.spoil(*server);
    uint64_t realityBefore = peers_->record->reality_errors;
    std::optional<base::Result<std::string>> got;
    runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(server, peers_->page->port()); }, 30s);
    ++n;
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message(), "REALITY auth failed: server fell back to dest");
    EXPECT_EQ(peers_->record->reality_errors, realityBefore + 1);
    EXPECT_EQ(peers_->record->tcp_dial_errors, 0u);
    EXPECT_EQ(peers_->record->vless_header_errors, 0u);
    ASSERT_TRUE(peers_->dest->waitEnded(n, 10s));
    EXPECT_EQ(peers_->dest->accepted(), n);
    // The client gave up inside the handshake: no Finished, so no application data either.
    EXPECT_EQ(peers_->dest->handshakes(), 0);
    EXPECT_EQ(peers_->dest->appBytes(), 0u);
  }
  EXPECT_EQ(peers_->dest->accepted(), 3);
}

TEST_F(RealityRefusal, RefusedConnectIsCountedAndRecordedUntilTheNextGoodDial) {
  // A port that was just free and has nothing listening.
  auto server = peers_->server();
  server->config.port = testsupport::freeLoopbackPort();
  std::optional<base::Result<std::string>> got;
  runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(server, peers_->page->port()); }, 30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_NE(got->error().message().find("refused"), std::string::npos) << got->error().message();
  EXPECT_EQ(peers_->record->tcp_dial_errors, 1u);
  EXPECT_EQ(peers_->record->reality_errors, 0u);
  EXPECT_EQ(peers_->record->lastDialError(), got->error().message());
  EXPECT_EQ(peers_->record->outboundInterface(), "system-route");

  runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(peers_->server(), peers_->page->port()); }, 30s);
  ASSERT_OK(*got);
  EXPECT_EQ(peers_->record->lastDialError(), "");
  EXPECT_EQ(peers_->record->tcp_dial_errors, 1u);
}

// The server's reachability follows the outcomes of the dials, whatever stage fails: one failure
// may pass, a second in a row makes the server unreachable, and one good dial clears it.
TEST_F(RealityRefusal, ReachabilityFollowsTheDialsWhateverStageFails) {
  auto wrongKey = peers_->server();
  wrongKey->config.publicKey[3] ^= 0x10;
  auto refused = peers_->server();
  refused->config.port = testsupport::freeLoopbackPort();
  std::optional<base::Result<std::string>> got;
  auto fetch = [&](std::shared_ptr<vlessmini::UpstreamServer> server) {
    runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(server, peers_->page->port()); }, 30s);
    ASSERT_TRUE(got.has_value());
  };
  for (auto bad : {wrongKey, refused}) {
    SCOPED_TRACE(bad == wrongKey ? "authentication fails" : "connect is refused");
    peers_->record->reach().reset();
    fetch(bad);
    EXPECT_FALSE(got->ok());
    EXPECT_FALSE(peers_->record->reach().unreachable()) << "after one failure";
    fetch(bad);
    EXPECT_FALSE(got->ok());
    EXPECT_TRUE(peers_->record->reach().unreachable()) << "after two failures in a row";
    fetch(peers_->server());
    ASSERT_OK(*got);
    EXPECT_FALSE(peers_->record->reach().unreachable()) << "after a good dial";
  }
}

// A name is never looked up by the dial: it takes the addresses resolved beforehand, in order.
TEST_F(RealityRefusal, NamedServerIsDialledAtItsResolvedAddressesInOrder) {
  auto server = peers_->server();
  server->config.host = "server.invalid";
  // Nothing listens on 127.0.0.2 at this port, so the first address is refused.
  server->addrs = {asio::ip::make_address_v4("127.0.0.2"), asio::ip::make_address_v4("127.0.0.1")};
  std::optional<base::Result<std::string>> got;
  runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(server, peers_->page->port()); }, 30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_NE((*got)->find(PageServer::body()), std::string::npos);

  server->addrs.clear();
  runFor([&]() -> asio::awaitable<void> { got = co_await fetchPage(server, peers_->page->port()); }, 30s);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(peers_->record->tcp_dial_errors, 1u);
  EXPECT_EQ(peers_->record->lastDialError(), got->error().message());
}

TEST(ResolveServer, LiteralsAndNames) {
  auto v4 = vlessmini::resolveServerIPv4("192.0.2.7");
  ASSERT_OK(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front().to_string(), "192.0.2.7");
  auto v6 = vlessmini::resolveServerIPv4("2001:db8::1");
  ASSERT_OK(v6);
  EXPECT_TRUE(v6->empty());
  auto local = vlessmini::resolveServerIPv4("localhost");
  ASSERT_OK(local);
  EXPECT_FALSE(local->empty());
}

// A server that accepts and never answers the ClientHello: stopping the engine (cancelling the
// dial's coroutine) ends the dial promptly, counted as a REALITY failure.
TEST(DialCancel, CancellingMidHandshakeEndsTheDialPromptly) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](std::error_code) {});
  auto server = std::make_shared<vlessmini::UpstreamServer>();
  server->config.host = "127.0.0.1";
  server->config.port = silent.local_endpoint().port();
  server->config.publicKey[0] = 9;

  asio::cancellation_signal stop;
  std::optional<base::Result<std::unique_ptr<vlessmini::VlessConn>>> got;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.emplace(co_await vlessmini::dialVLESS(server, "127.0.0.1", 80));
        took = std::chrono::steady_clock::now() - started;
      },
      asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  asio::steady_timer timer(io, 300ms);
  timer.async_wait([&](std::error_code) { stop.emit(asio::cancellation_type::terminal); });
  io.run_for(15s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(tls::isCanceled(got->error())) << got->error().message();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(server->record->reality_errors, 1u);
  EXPECT_EQ(server->record->tcp_dial_errors, 0u);
}

}  // namespace
}  // namespace realitytest

namespace realitytest {
namespace {

// The support tool over the same peers: one process per stream, standard input and output relayed.
class DialTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(peers_.start(false), ""); }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "devservice log:\n%s\n", peers_.realityLog().c_str());
    peers_.stop();
  }
  std::vector<std::string> args(const std::string& dest, const std::string& publicKey) {
    return {"--host", "127.0.0.1", "--port", std::to_string(peers_.realityPort), "--uuid", peers_.uuid,
            "--public-key", publicKey, "--short-id", peers_.shortID, "--server-name", "www.example.com", dest};
  }
  std::string key() { return vlessmini::base64URLEncode(peers_.publicKey); }
  Peers peers_;
};

TEST_F(DialTool, RelaysAPageAndDatagrams) {
  tls::testing::ChildProcess tcp(QV_DIAL, args(base::cat("127.0.0.1:", peers_.page->port()), key()));
  tcp.writeStdin("GET /page HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(tcp.waitFor("</html>", 20s)) << tcp.output().substr(0, 300);
  EXPECT_NE(tcp.output().find(PageServer::body()), std::string::npos);

  auto udpArgs = args(base::cat("127.0.0.1:", peers_.echo->port()), key());
  udpArgs.insert(udpArgs.begin(), "--udp");
  tls::testing::ChildProcess udp(QV_DIAL, udpArgs);
  udp.writeStdin("first datagram\nsecond\n");
  EXPECT_TRUE(udp.waitFor("second\n", 20s)) << udp.output();
  EXPECT_NE(udp.output().find("first datagram\n"), std::string::npos);
}

TEST_F(DialTool, ReportsARefusedServer) {
  auto wrong = peers_.publicKey;
  wrong[0] ^= 1;
  tls::testing::ChildProcess tool(QV_DIAL, args("127.0.0.1:80", vlessmini::base64URLEncode(wrong)));
  EXPECT_TRUE(tool.waitFor("quorvantis-dial: REALITY auth failed: server fell back to dest", 20s)) << tool.output();
}

}  // namespace
}  // namespace realitytest
