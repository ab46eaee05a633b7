// Dial failures that need no server: the address text, and servers no IPv4 connect can reach.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vlessmini/counters.h"
#include "vlessmini/dial.h"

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
