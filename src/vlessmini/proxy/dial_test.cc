// Dial failures that need no server: the address text, and servers no IPv4 connect can reach.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "loopback_port.h"
#include "status_assertions.h"
#include "tls/test_util.h"
#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/server_dialer.h"

namespace vlessmini {
namespace {

TEST(Dial, ServerAddressBracketsIPv6) {
  VlessConfig c;
  c.host = "192.0.2.7";
  c.port = 8443;
  EXPECT_EQ(serverAddress(c), "192.0.2.7:8443");
  c.host = "2001:db8::1";
  EXPECT_EQ(serverAddress(c), "[2001:db8::1]:8443");
}

// An IPv6 literal, and a name without resolved addresses, fail as connects do: counted,
// recorded, with the route label set.
TEST(Dial, ServersWithoutAnIPv4AddressFailAsConnects) {
  for (std::string host : {"2001:db8::1", "server.invalid"}) {
    SCOPED_TRACE(host);
    auto server = std::make_shared<UpstreamServer>();
    server->config.host = host;
    server->config.port = 443;
    asio::io_context io;
    std::optional<base::Result<std::unique_ptr<VlessConn>>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await dialVLESS(server, "192.0.2.1", 80)); },
                   asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message(), "dial tcp4 " + serverAddress(server->config) + ": no suitable address found");
    EXPECT_EQ(server->record->tcp_dial_errors, 1u);
    EXPECT_EQ(server->record->lastDialError(), got->error().message());
    EXPECT_EQ(server->record->outboundInterface(), "system-route");
  }
}

}  // namespace
}  // namespace vlessmini

namespace vlessmini {
namespace {

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs: the
// connect limit ends it with "i/o timeout", and the next address is not tried past the limit.
TEST(DialUpstreamTCP, ConnectLimitEndsAHangingConnect) {
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  uint16_t port = full.local_endpoint().port();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->async_connect(full.local_endpoint(), [](std::error_code) {});
    fillers.push_back(std::move(s));
  }
  io.run_for(std::chrono::milliseconds(200));
  io.restart();

  std::optional<base::Result<asio::ip::tcp::socket>> got;
  std::string address = base::cat("127.0.0.1:", port);
  std::vector<asio::ip::address_v4> addrs = {asio::ip::address_v4::loopback()};
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.emplace(co_await dialUpstreamTCP(address, addrs, port, std::chrono::milliseconds(300)));
        took = std::chrono::steady_clock::now() - started;
        io.stop();  // the fillers' connects would keep the loop busy
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), base::cat("dial tcp4 127.0.0.1:", port, ": i/o timeout"));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(2));
}

// A server that accepts the connection and then says nothing: the handshake ends at its limit,
// counted as a REALITY failure, instead of holding the flow for ever.
TEST(Dial, AStalledHandshakeEndsAtItsLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](std::error_code) {});
  auto server = std::make_shared<UpstreamServer>();
  server->config.host = "127.0.0.1";
  server->config.port = silent.local_endpoint().port();
  for (size_t i = 0; i < server->config.publicKey.size(); ++i) {
    server->config.publicKey[i] = static_cast<uint8_t>(i + 1);
  }
  server->config.serverName = "www.example.com";
  server->handshakeLimit = std::chrono::milliseconds(200);
  std::optional<base::Result<std::unique_ptr<VlessConn>>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.emplace(co_await dialVLESS(server, "192.0.2.1", 80));
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value()) << "the dial did not end";
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "reality handshake: timed out");
  EXPECT_EQ(server->record->reality_errors, 1u);
  EXPECT_EQ(server->record->tcp_dial_errors, 0u);
}


// Two loopback listeners on the same port at 127.0.0.1 and 127.0.0.2: the first either silent
// (its accept queue full, so SYNs are dropped) or absent (refused), the second answering.
class TwoAddresses : public ::testing::Test {
 protected:
  void listen(bool firstSilent) {
    // The port is free at 127.0.0.2 but may be taken at 127.0.0.1 by another process: try
    // another one until both addresses have it.
    for (int attempt = 0; attempt < 50; ++attempt) {
      good_.open(asio::ip::tcp::v4());
      good_.bind({asio::ip::make_address_v4("127.0.0.2"), 0});
      good_.listen();
      port_ = good_.local_endpoint().port();
      if (!firstSilent) return;
      std::error_code ec;
      first_.open(asio::ip::tcp::v4());
      first_.bind({asio::ip::address_v4::loopback(), port_}, ec);
      if (!ec) break;
      first_.close();
      good_.close();
    }
    ASSERT_TRUE(first_.is_open()) << "no port free at both loopback addresses";
    first_.listen(0);
    for (int i = 0; i < 4; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(io_);
      s->async_connect(first_.local_endpoint(), [](std::error_code) {});
      fillers_.push_back(std::move(s));
    }
    io_.run_for(std::chrono::milliseconds(200));
    io_.restart();
  }

  base::Result<asio::ip::tcp::socket> dial(std::chrono::milliseconds limit, UpstreamDialOptions options) {
    io_.restart();
    std::optional<base::Result<asio::ip::tcp::socket>> got;
    std::vector<asio::ip::address_v4> addrs = {asio::ip::address_v4::loopback(),
                                               asio::ip::make_address_v4("127.0.0.2")};
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          got.emplace(co_await dialUpstreamTCP("server.test:" + std::to_string(port_), addrs, port_,
                                               limit, options));
          io_.stop();  // the fillers' connects would keep the loop busy
        },
        asio::detached);
    io_.run_for(limit + std::chrono::seconds(2));
    if (!got) return base::Error("the dial did not end");
    return std::move(*got);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor good_{io_};
  asio::ip::tcp::acceptor first_{io_};
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers_;
  uint16_t port_ = 0;
};

// The first address never answers: the second is tried beside it after the stagger and wins
// well inside the limit, which the first alone would have used up.
TEST_F(TwoAddresses, ASilentFirstAddressDoesNotUseUpTheLimit) {
  listen(true);
  auto got = dial(std::chrono::milliseconds(3000), {});
  ASSERT_OK(got);
  EXPECT_EQ(got->remote_endpoint().address().to_string(), "127.0.0.2");
}

// A refused first address hands over at once, without waiting for its stagger to pass.
TEST_F(TwoAddresses, ARefusedFirstAddressHandsOverAtOnce) {
  listen(false);
  UpstreamDialOptions options;
  options.stagger = std::chrono::milliseconds(60'000);
  auto got = dial(std::chrono::milliseconds(3000), options);
  ASSERT_OK(got);
  EXPECT_EQ(got->remote_endpoint().address().to_string(), "127.0.0.2");
}

// Every attempt's socket is bound to the named interface before it connects: the loopback one
// reaches the loopback listener, an interface that does not exist fails every attempt.
TEST_F(TwoAddresses, AttemptsAreBoundToTheNamedInterface) {
  listen(false);
  UpstreamDialOptions lo;
  lo.device = "lo";
  auto got = dial(std::chrono::milliseconds(3000), lo);
  ASSERT_OK(got);

  UpstreamDialOptions missing;
  missing.device = "qv-no-such0";
  got = dial(std::chrono::milliseconds(3000), missing);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("bind to device \"qv-no-such0\""), std::string::npos)
      << got.error().message();
}

// A flow to one of the server's own addresses is refused and counted without a dial; any other
// destination is dialled.
TEST(ServerDialer, RefusesFlowsToTheServerItself) {
  asio::io_context io;
  DialerSetup setup;
  setup.record = std::make_shared<DialRecord>();
  setup.config.host = "127.0.0.1";
  setup.config.port = testsupport::freeLoopbackPort();
  setup.serverAddresses = {asio::ip::address_v4::loopback()};
  setup.executor = io.get_executor();
  // The context outlives the dialer, as the engine's does.
  EngineContext ctx;
  auto dialer = serverDialerFactory()(setup);
  std::vector<std::string> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const char* host : {"127.0.0.1", "127.0.0.3"}) {
          const Destination dest{host, 443};  // named: see dialUpstreamTCP
          auto r = co_await dialer->Dial(ctx, kCommandTCP, dest);
          outcomes.push_back(r.ok() ? "ok" : r.error().message());
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "refused: 127.0.0.1 is the server itself");
  EXPECT_NE(outcomes[1].find("connect: "), std::string::npos) << outcomes[1];
  EXPECT_EQ(setup.record->server_flows_refused, 1u);
  EXPECT_EQ(setup.record->tcp_dial_errors, 1u);
}

}  // namespace
}  // namespace vlessmini
