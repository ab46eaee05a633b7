// TCP fast open to the server, in a network namespace of its own whose kernel takes fast-open
// data on every listener: once a first connection has fetched a cookie, the next connect returns
// before the server has answered, and a server that is gone by then is still a connect failure.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/run.h"
#include "netns.h"
#include "status_assertions.h"
#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/dial_default.h"

namespace {

using namespace std::chrono_literals;

TEST(FastOpen, ARefusedFastOpenConnectIsCountedAsAConnectFailure) {
  auto ns = testsupport::Netns::make("qvtfo");
  ASSERT_OK(ns);
  base::RunOptions quiet;
  quiet.log = [](std::string_view) {};
  quiet.limit = 10s;
  auto set = base::run("ip", {"netns", "exec", ns->name(), "sysctl", "-q", "-w",
                              "net.ipv4.tcp_fastopen=1027"}, quiet);
  ASSERT_FALSE(set.err) << set.output;

  std::vector<std::string> problems;
  std::optional<base::Result<std::unique_ptr<tls::Stream>>> refused;
  auto record = std::make_shared<vlessmini::DialRecord>();
  auto st = ns->run([&] {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const uint16_t port = listener.local_endpoint().port();
    auto server = std::make_shared<vlessmini::UpstreamServer>();
    server->config.host = "127.0.0.1";
    server->config.port = port;
    server->config.serverName = "www.example.com";
    server->config.publicKey.fill(9);
    server->record = record;
    const std::vector<asio::ip::address_v4> loopback = {asio::ip::address_v4::loopback()};
    const std::string address = base::cat("127.0.0.1:", port);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The first connect asks for a cookie and gets one.
          auto first = co_await vlessmini::dialUpstreamTCP(address, loopback, port, 5s);
          if (!first) problems.push_back("first connect: " + first.error().message());
          listener.close();
          // Nothing listens now, yet the connect "succeeds": the SYN waits for the first write.
          auto deferred = co_await vlessmini::dialUpstreamTCP(address, loopback, port, 5s);
          if (!deferred) problems.push_back("the connect with a cookie did not return at once: " +
                                            deferred.error().message());
          // With the cookie the connect returns at once; the refusal comes with the ClientHello.
          refused = co_await vlessmini::dialServerStream(server);
        },
        asio::detached);
    io.run_for(20s);
  });
  ASSERT_OK(st);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok());
  EXPECT_NE(refused->error().message().find("dial tcp4 127.0.0.1:"), std::string::npos)
      << refused->error().message();
  EXPECT_NE(refused->error().message().find(": connect: "), std::string::npos);
  EXPECT_EQ(record->tcp_dial_errors, 1u);
  EXPECT_EQ(record->reality_errors, 0u);
  EXPECT_EQ(record->lastDialError(), refused->error().message());
}

}  // namespace
