#include "vlessmini/proxy/plain_tcp_dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "netstack/errors.h"
#include "status_assertions.h"

namespace vlessmini {
namespace {

using namespace std::chrono_literals;

// The relay waits on WaitReadable before it takes a buffer. The stream's end that arrived with
// the last bytes, before any wait was armed, must still end the wait: it is reported once only.
TEST(PlainTcpStream, WaitReadableSeesBytesAndAnEndThatCameBefore) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  PlainTCPDialer dialer(io.get_executor());
  EngineContext ctx;
  bool finished = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const Destination dest{"127.0.0.1", port};
    auto dialed = co_await dialer.Dial(ctx, kCommandTCP, dest);
    EXPECT_OK(dialed);
    if (!dialed.ok()) co_return;
    auto& stream = *dialed.value();
    auto peer = co_await acc.async_accept(asio::use_awaitable);
    asio::steady_timer timer(io);

    EXPECT_TRUE(stream.ReadWouldWait());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io, 30ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await asio::async_write(peer, asio::buffer(std::string("abc")), asio::use_awaitable);
      peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    }, asio::detached);
    const auto start = std::chrono::steady_clock::now();
    co_await stream.WaitReadable();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    EXPECT_FALSE(stream.ReadWouldWait());

    uint8_t buf[64];
    auto r = co_await stream.ReadSome(buf);
    EXPECT_OK(r);
    if (r.ok()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.value()), "abc");
    }

    // Let the end of the stream arrive and its event pass with no wait armed. The last read took
    // all there was, so the stream guesses a read would wait; the wait ends at once all the same.
    timer.expires_after(30ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_TRUE(stream.ReadWouldWait());
    co_await stream.WaitReadable();
    EXPECT_FALSE(stream.ReadWouldWait());
    r = co_await stream.ReadSome(buf);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(netstack::errEOF()));
    }

    // Closed: nothing to wait for.
    stream.Close();
    EXPECT_FALSE(stream.ReadWouldWait());
    co_await stream.WaitReadable();
    finished = true;
  }, asio::detached);

  io.run_for(5s);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vlessmini
