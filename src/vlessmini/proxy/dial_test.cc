// Dial failures that need no server: the address text, and servers no IPv4 connect can reach.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "vlessmini/engine/counters.h"
#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/dial_default.h"

namespace vlessmini {
namespace {

TEST(Dial, ServerAddressBracketsIPv6) {
  vlessConfig c;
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
    resetDialStats();
    auto server = std::make_shared<upstreamServer>();
    server->config.host = host;
    server->config.port = 443;
    asio::io_context io;
    std::optional<base::Result<std::unique_ptr<vlessConn>>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await dialVLESS(server, "192.0.2.1", 80)); },
                   asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message(), "dial tcp4 " + serverAddress(server->config) + ": no suitable address found");
    EXPECT_EQ(counters().tcp_dial_errors, 1u);
    EXPECT_EQ(lastDialError(), got->error().message());
    EXPECT_EQ(outboundInterface(), "system-route");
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
  resetDialStats();
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](std::error_code) {});
  auto server = std::make_shared<upstreamServer>();
  server->config.host = "127.0.0.1";
  server->config.port = silent.local_endpoint().port();
  for (size_t i = 0; i < server->config.publicKey.size(); ++i) {
    server->config.publicKey[i] = static_cast<uint8_t>(i + 1);
  }
  server->config.serverName = "www.example.com";
  server->handshakeLimit = std::chrono::milliseconds(200);
  std::optional<base::Result<std::unique_ptr<vlessConn>>> got;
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
  EXPECT_EQ(counters().reality_errors, 1u);
  EXPECT_EQ(counters().tcp_dial_errors, 0u);
}

}  // namespace
}  // namespace vlessmini
