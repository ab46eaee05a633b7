// Streams made ahead of their flows, against the development REALITY server on loopback: what
// the server sees (its handshakes, the streams that never sent a request) and what the flows get.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/sleep_clock.h"
#include "netstack/errors.h"
#include "reality_fixture.h"
#include "vlessmini/proxy/server_dialer.h"

namespace realitytest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHandshake = ": authenticated (";
// What the server logs for a stream that ended before it carried a request.
constexpr const char* kNoRequest = ": reading the VLESS request: ";

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits, a little at a time and at most `limit`, until `done` says so.
asio::awaitable<bool> waitUntil(std::function<bool()> done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) co_return true;
    co_await sleepFor(20ms);
  }
  co_return done();
}

// One flow: GET /page over a stream from the dialer; the whole answer, or the error.
asio::awaitable<base::Result<std::string>> fetch(vlessmini::FlowDialer& dialer,
                                                 vlessmini::EngineContext& ctx, uint16_t port) {
  // Not the server's own address, 127.0.0.1: the server dialer refuses flows to that.
  const vlessmini::Destination dest{"127.0.0.2", port};
  auto stream = co_await dialer.Dial(ctx, vlessmini::kCommandTCP, dest);
  if (!stream) co_return stream.error();
  std::string req = "GET /page HTTP/1.0\r\nHost: 127.0.0.2\r\n\r\n";
  auto wrote = co_await (*stream)->Write(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!wrote) co_return wrote.error();
  std::string page;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await (*stream)->ReadSome(buf);
    if (!n) {
      if (!n.error().Is(netstack::errEOF())) co_return n.error();
      break;
    }
    page.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return page;
}

// One flow of a burst: what went wrong, if anything, goes to `failed`; `left` counts down.
asio::awaitable<void> fetchInto(vlessmini::FlowDialer& dialer, vlessmini::EngineContext& ctx,
                                uint16_t port, std::shared_ptr<std::vector<std::string>> failed,
                                std::shared_ptr<int> left) {
  auto got = co_await fetch(dialer, ctx, port);
  if (!got) {
    failed->push_back(got.error().message());
  } else if (got->find(PageServer::body()) == std::string::npos) {
    failed->push_back("not the page");
  }
  --*left;
}

// `n` flows at once; the ones that did not get the page, by what went wrong.
asio::awaitable<std::vector<std::string>> burst(vlessmini::FlowDialer& dialer,
                                                vlessmini::EngineContext& ctx, uint16_t port,
                                                int n) {
  auto ex = co_await asio::this_coro::executor;
  auto failed = std::make_shared<std::vector<std::string>>();
  auto left = std::make_shared<int>(n);
  for (int i = 0; i < n; ++i)
    asio::co_spawn(ex, fetchInto(dialer, ctx, port, failed, left), asio::detached);
  // Named, not a temporary in the co_await: this compiler destroys such a temporary's captures
  // twice.
  std::function<bool()> allEnded = [left] { return *left == 0; };
  if (!co_await waitUntil(allEnded, 20000ms)) failed->push_back("a flow never ended");
  co_return *failed;
}

// A TCP gate in front of the REALITY server: the first connection it takes is held silent until
// the test ends it (a connection that died with the night); every later one is passed through.
class Gate {
 public:
  Gate(const asio::any_io_executor& ex, uint16_t serverPort)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        serverPort_(serverPort) {
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  void dropHeld() {
    std::error_code ignored;
    if (held_) held_->close(ignored);
  }
  void stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    dropHeld();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      std::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (++accepted_ == 1) {
        held_ = std::make_shared<asio::ip::tcp::socket>(std::move(s));
        continue;
      }
      auto down = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto up = std::make_shared<asio::ip::tcp::socket>(acceptor_.get_executor());
      co_await up->async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), serverPort_),
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      auto ex = acceptor_.get_executor();
      asio::co_spawn(ex, pipe(down, up), asio::detached);
      asio::co_spawn(ex, pipe(up, down), asio::detached);
    }
  }
  static asio::awaitable<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from,
                                    std::shared_ptr<asio::ip::tcp::socket> to) {
    std::array<uint8_t, 16384> buf;
    for (;;) {
      std::error_code ec;
      size_t n = co_await from->async_read_some(asio::buffer(buf),
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    std::error_code ignored;
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::ip::tcp::acceptor acceptor_;
  const uint16_t serverPort_;
  int accepted_ = 0;
  std::shared_ptr<asio::ip::tcp::socket> held_;
};

class ReadyStreams : public ::testing::Test {
 protected:
  void start(std::vector<std::string> serverFlags = {}) {
    peers_.serverFlags = std::move(serverFlags);
    ASSERT_EQ(peers_.start(false), "");
    peers_.record->startSession();
  }
  void TearDown() override { peers_.stop(); }

  PageServer page_{"127.0.0.2"};

  std::unique_ptr<vlessmini::ServerDialer> dialer(const asio::any_io_executor& ex,
                                                  vlessmini::ReadyStreamOptions options) {
    auto server = peers_.server();
    return std::make_unique<vlessmini::ServerDialer>(server, ex, options, clock_.fn());
  }
  bool isPage(const base::Result<std::string>& got) {
    return got.ok() && got->find(PageServer::body()) != std::string::npos;
  }

  Peers peers_;
  // The pool's sleep-counting clock; it runs with real time unless a test moves it on.
  struct MovableClock {
    std::atomic<int64_t> ahead{0};
    base::SleepNow fn() {
      return [this] { return base::SleepClock::now() + std::chrono::nanoseconds(ahead.load()); };
    }
  } clock_;
};

// A flow makes the pool dial one ahead; left unused past its limit it is closed, the server sees
// it end without a request, and the next flow dials its own instead of using it.
TEST_F(ReadyStreams, StreamUnusedPastItsLimitIsClosedAndNeverUsed) {
  start();
  vlessmini::ReadyStreamOptions options;
  options.freshFor = 300ms;
  std::vector<std::string> problems;
  runFor(
      [&]() -> asio::awaitable<void> {
        vlessmini::EngineContext ctx;  // outlives the dialer, as the engine's does
        auto d = dialer(co_await asio::this_coro::executor, options);
        auto first = co_await fetch(*d, ctx, page_.port());
        if (!isPage(first)) problems.push_back("first flow failed");
        if (!co_await waitUntil([&] { return d->ready().ready() == 1; }, 5000ms)) {
          problems.push_back("no stream was made ahead");
        }
        if (!co_await waitUntil([&] { return d->ready().figures().expired == 1; }, 5000ms)) {
          problems.push_back("the stream made ahead was not closed at its limit");
        }
        if (d->ready().ready() != 0) problems.push_back("an expired stream is still held");
        if (!co_await waitUntil([&] { return peers_.realityLogCount(kNoRequest) == 1; }, 5000ms)) {
          problems.push_back("the server did not see the unused stream end");
        }
        auto second = co_await fetch(*d, ctx, page_.port());
        if (!isPage(second)) problems.push_back("second flow failed");
        if (d->ready().figures().used != 0) problems.push_back("an expired stream was used");
        ctx.cancel();
      },
      30s);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << peers_.realityLog();
  EXPECT_EQ(peers_.record->tcp_dial_errors + peers_.record->reality_errors + peers_.record->vless_header_errors, 0u);
}

// The server closes a stream that has carried no request for 1 s, while the pool keeps them 2 s.
// Flows that come after the server's limit find the stream closed and dial their own; none
// fails, no failure is counted, and the pool learns to let its streams go before the server does.
// Flows close together still use the streams made ahead, and get their own page.
TEST_F(ReadyStreams, ServerClosingIdleStreamsAfterOneSecondCostsNoFailedFlow) {
  start({"--request-wait-ms", "1000"});
  std::vector<std::string> problems;
  vlessmini::ReadyStreamFigures figures;
  std::chrono::milliseconds learned{};
  runFor(
      [&]() -> asio::awaitable<void> {
        vlessmini::EngineContext ctx;
        auto d = dialer(co_await asio::this_coro::executor, {});
        const std::chrono::milliseconds gaps[] = {1400ms, 1400ms, 1400ms, 100ms, 100ms, 100ms};
        for (size_t i = 0; i <= std::size(gaps); ++i) {
          auto got = co_await fetch(*d, ctx, page_.port());
          if (!isPage(got)) {
            problems.push_back(base::cat("flow ", i, ": ", got ? "not the page" : got.error().message()));
          }
          if (i < std::size(gaps)) co_await sleepFor(gaps[i]);
        }
        figures = d->ready().figures();
        learned = d->ready().freshFor();
        ctx.cancel();
      },
      60s);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << peers_.realityLog();
  EXPECT_GE(figures.foundClosed, 1u);
  EXPECT_LT(learned, 1000ms);
  EXPECT_GE(figures.used, 2u);
  EXPECT_EQ(peers_.record->tcp_dial_errors, 0u);
  EXPECT_EQ(peers_.record->reality_errors, 0u);
  EXPECT_EQ(peers_.record->vless_header_errors, 0u);
}

// The machine sleeps for hours a moment after a flow made the pool dial ahead. The engine's
// timers stood still, so the stream still looks a moment old to them; it is not handed out, the
// next flow dials its own, and nothing fails.
TEST_F(ReadyStreams, AfterAJumpOfHoursNoStreamMadeBeforeItIsHandedOut) {
  start();
  std::vector<std::string> problems;
  int handshakesBefore = -1, handshakesAfter = -1;
  runFor(
      [&]() -> asio::awaitable<void> {
        vlessmini::EngineContext ctx;
        auto d = dialer(co_await asio::this_coro::executor, {});
        if (!isPage(co_await fetch(*d, ctx, page_.port()))) problems.push_back("first flow failed");
        if (!co_await waitUntil([&] { return d->ready().ready() == 1; }, 5000ms)) {
          problems.push_back("no stream was made ahead");
        }
        co_await sleepFor(100ms);  // the server's log catches up
        handshakesBefore = peers_.realityLogCount(kHandshake);
        clock_.ahead += std::chrono::nanoseconds(8h).count();
        if (!isPage(co_await fetch(*d, ctx, page_.port())))
          problems.push_back("flow after the night failed");
        co_await sleepFor(100ms);
        handshakesAfter = peers_.realityLogCount(kHandshake);
        if (d->ready().figures().used != 0) problems.push_back("the evening's stream was used");
        if (d->ready().figures().expired != 1)
          problems.push_back("the evening's stream was not closed");
        ctx.cancel();
      },
      30s);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << peers_.realityLog();
  EXPECT_GT(handshakesAfter, handshakesBefore) << "the flow after the night made its own";
  EXPECT_EQ(peers_.record->tcp_dial_errors + peers_.record->reality_errors + peers_.record->vless_header_errors,
            0u);
}

// A wake closes the streams held at once (the server sees each end without a request) and makes
// no dial for them; the next flow dials its own, and only once that has reached the server does
// the pool dial ahead again.
TEST_F(ReadyStreams, AWakeClosesTheStreamsHeldAndDialsNoneUntilAFlowHas) {
  start();
  std::vector<std::string> problems;
  runFor(
      [&]() -> asio::awaitable<void> {
        vlessmini::EngineContext ctx;
        auto d = dialer(co_await asio::this_coro::executor, {});
        for (const auto& p : co_await burst(*d, ctx, page_.port(), 3))
          problems.push_back("evening: " + p);
        if (!co_await waitUntil(
                [&] { return d->ready().ready() == 3 && d->ready().dialing() == 0; }, 5000ms)) {
          problems.push_back("the streams were not made ahead");
        }
        const int unusedBefore = peers_.realityLogCount(kNoRequest);
        const uint64_t dialed = d->ready().figures().dialed;
        d->Woke();
        if (d->ready().ready() != 0)
          problems.push_back("a stream made before the wake is still held");
        if (!co_await waitUntil(
                [&] { return peers_.realityLogCount(kNoRequest) == unusedBefore + 3; }, 5000ms)) {
          problems.push_back("the server did not see the held streams end");
        }
        co_await sleepFor(300ms);
        if (d->ready().figures().dialed != dialed) problems.push_back("dialled ahead for the wake");
        if (!isPage(co_await fetch(*d, ctx, page_.port())))
          problems.push_back("the first flow after the wake failed");
        if (d->ready().figures().used != 0)
          problems.push_back("a stream from before the wake was used");
        if (!co_await waitUntil([&] { return d->ready().ready() >= 1; }, 5000ms)) {
          problems.push_back("no dial ahead after a flow reached the server");
        }
        ctx.cancel();
      },
      30s);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << peers_.realityLog();
}

// A flow's own dial is under way when the lid closes; its connection dies with the night. After
// the wake that dial fails, and the flow is given one fresh dial instead of the error.
TEST_F(ReadyStreams, AnOwnDialThatOutlivedASleepAndFailedIsMadeOnceMoreFresh) {
  start();
  std::vector<std::string> problems;
  int accepted = -1;
  runFor(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        vlessmini::EngineContext ctx;
        Gate gate(ex, peers_.realityPort);
        auto server = std::make_shared<vlessmini::UpstreamServer>(*peers_.server());
        server->config.port = gate.port();
        vlessmini::ServerDialer d(server, ex, {}, clock_.fn());
        std::optional<base::Result<std::string>> got;
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { got = co_await fetch(d, ctx, page_.port()); },
            asio::detached);
        if (!co_await waitUntil([&] { return gate.accepted() == 1; }, 5000ms)) {
          problems.push_back("the flow did not dial");
        }
        d.Woke();
        gate.dropHeld();
        if (!co_await waitUntil([&] { return got.has_value(); }, 15000ms)) {
          problems.push_back("the flow never ended");
        } else if (!isPage(*got)) {
          problems.push_back("the flow failed: " +
                             (got->ok() ? "not the page" : got->error().message()));
        }
        accepted = gate.accepted();
        gate.stop();
        ctx.cancel();
      },
      30s);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << peers_.realityLog();
  EXPECT_EQ(accepted, 2) << "the dial that died, then one fresh dial";
}

// Nothing is dialled before the first flow, nor once the flows have stopped and the last stream
// made ahead has gone: an idle tunnel makes no connection to the server at all.
TEST_F(ReadyStreams, NoDialWhileTheTunnelIsIdle) {
  start();
  vlessmini::ReadyStreamOptions options;
  options.freshFor = 200ms;
  std::vector<std::string> problems;
  int idleBefore = -1, afterFlows = -1, idleAfter = -1;
  runFor(
      [&]() -> asio::awaitable<void> {
        vlessmini::EngineContext ctx;  // outlives the dialer, as the engine's does
        auto d = dialer(co_await asio::this_coro::executor, options);
        co_await sleepFor(500ms);
        idleBefore = peers_.realityLogCount(kHandshake);
        for (int i = 0; i < 3; ++i) {
          if (!isPage(co_await fetch(*d, ctx, page_.port()))) problems.push_back("a flow failed");
        }
        if (!co_await waitUntil([&] { return d->ready().ready() == 0 && d->ready().figures().expired >= 1; },
                                5000ms)) {
          problems.push_back("the streams made ahead did not go");
        }
        co_await sleepFor(100ms);  // the server's log catches up
        afterFlows = peers_.realityLogCount(kHandshake);
        const uint64_t dialed = d->ready().figures().dialed;
        co_await sleepFor(1500ms);
        idleAfter = peers_.realityLogCount(kHandshake);
        if (d->ready().figures().dialed != dialed) problems.push_back("dialled ahead while idle");
        ctx.cancel();
      },
      30s);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(idleBefore, 0);
  EXPECT_GT(afterFlows, 0);
  EXPECT_EQ(idleAfter, afterFlows);
}

// A burst that follows another within the demand window finds a stream ready for each of its
// flows, up to the pool's limit: the first burst's streams are replaced as they are taken, so
// the second makes no dial of its own beyond what the limit leaves. Every connection the server
// sees is a flow's own dial or one counted as made ahead.
TEST_F(ReadyStreams, BurstAfterABurstFindsItsStreamsReadyUpToTheLimit) {
  start();
  constexpr int kFlows = 12;
  struct Case {
    size_t most;
    size_t readyAfterBurst;
  };
  // The default limit serves a burst of this size whole.
  for (const Case c : {Case{vlessmini::ReadyStreamOptions{}.most, kFlows}, Case{5, 5}}) {
    SCOPED_TRACE(base::cat("most ", c.most));
    peers_.record->startSession();
    const int handshakesBefore = peers_.realityLogCount(kHandshake);
    vlessmini::ReadyStreamOptions options;
    options.most = c.most;
    std::vector<std::string> problems;
    vlessmini::ReadyStreamFigures before, after;
    size_t mostHeld = 0;
    int handshakes = -1;
    runFor(
        [&]() -> asio::awaitable<void> {
          vlessmini::EngineContext ctx;
          auto d = dialer(co_await asio::this_coro::executor, options);
          for (const auto& p : co_await burst(*d, ctx, page_.port(), kFlows))
            problems.push_back("first burst: " + p);
          auto settled = [&] {
            mostHeld = std::max(mostHeld, d->ready().ready() + d->ready().dialing());
            return d->ready().dialing() == 0 && d->ready().ready() >= c.readyAfterBurst;
          };
          if (!co_await waitUntil(settled, 10000ms))
            problems.push_back("the pool did not fill after the first burst");
          before = d->ready().figures();
          for (const auto& p : co_await burst(*d, ctx, page_.port(), kFlows))
            problems.push_back("second burst: " + p);
          after = d->ready().figures();
          if (!co_await waitUntil(settled, 10000ms))
            problems.push_back("the pool did not fill after the second burst");
          const uint64_t ownDials =
              2 * kFlows - d->ready().figures().used - d->ready().figures().claimed;
          co_await sleepFor(200ms);  // the server's log catches up
          handshakes = peers_.realityLogCount(kHandshake) - handshakesBefore;
          if (static_cast<uint64_t>(handshakes) != ownDials + d->ready().figures().dialed) {
            problems.push_back(base::cat("the server saw ", handshakes, " handshakes; own dials ",
                                         ownDials, ", made ahead ", d->ready().figures().dialed));
          }
          ctx.cancel();
        },
        60s);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << peers_.realityLog();
    EXPECT_EQ(after.used - before.used, c.readyAfterBurst);
    EXPECT_LE(mostHeld, c.most);
    EXPECT_EQ(
        peers_.record->tcp_dial_errors + peers_.record->reality_errors + peers_.record->vless_header_errors,
        0u);
  }
}

}  // namespace
}  // namespace realitytest
