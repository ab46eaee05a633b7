// The Asio stream over loopback TCP against the server role: a full exchange, a connection that
// ends without close_notify, and cancellation of a handshake the server never answers.
#include "tls/stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "status_assertions.h"
#include "tls/server.h"
#include "tls/test_util.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<bool> flushTo(tcp::socket& sock, Connection& c) {
  while (!c.output().empty()) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(c.output().data(), c.output().size()), kTuple);
    if (ec) co_return false;
    c.consumeOutput(n);
  }
  co_return true;
}

// Accepts one connection and serves it with the server role: an echo until the client's
// close_notify, or, with dropAfterHandshake, a bare TCP close right after the handshake.
asio::awaitable<void> serveOne(tcp::acceptor& acc, bool dropAfterHandshake) {
  auto [ec, sock] = co_await acc.async_accept(kTuple);
  if (ec) co_return;
  auto cert = testing::makeEd25519Cert("stream.test");
  ServerConfig cfg;
  cfg.certificateChain = {cert.der};
  cfg.privateKey = std::move(cert.key);
  Server srv(std::move(cfg));
  std::vector<uint8_t> buf(20000);
  for (;;) {
    if (!co_await flushTo(sock, srv)) co_return;
    if (srv.failure()) co_return;
    if (srv.handshakeDone()) {
      if (dropAfterHandshake) {
        sock.close();
        co_return;
      }
      auto n = srv.readApp(buf);
      if (!n) {
        (void)srv.closeNotify();
        co_await flushTo(sock, srv);
        co_return;
      }
      if (*n > 0) {
        (void)srv.writeApp(base::ByteView(buf.data(), *n));
        continue;
      }
    }
    auto space = srv.readBuffer();
    auto [rec, got] = co_await sock.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
    if (rec) co_return;
    (void)srv.received(got);
  }
}

ClientConfig clientConfig() {
  ClientConfig c;
  c.serverName = "stream.test";
  c.verifyPeerCertificate = [](const std::vector<Bytes>& certs) {
    return certs.size() == 1 ? base::ok() : base::Status(base::Error("want one certificate"));
  };
  return c;
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::endpoint endpoint() const { return acc.local_endpoint(); }
};

// The server side as a stream too: it echoes until the client's close_notify, answers it, and
// checks a KeyUpdate of its own on the way.
asio::awaitable<void> echoServer(tcp::acceptor& acc) {
  auto [ec, sock] = co_await acc.async_accept(kTuple);
  if (ec) co_return;
  auto cert = testing::makeEd25519Cert("stream.test");
  ServerConfig cfg;
  cfg.certificateChain = {cert.der};
  cfg.privateKey = std::move(cert.key);
  Stream s(std::move(sock), std::move(cfg));
  if (!co_await s.handshake()) co_return;
  if (!co_await s.keyUpdate(true)) co_return;
  std::vector<uint8_t> buf(20000);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) break;
    if (!co_await s.write(base::ByteView(buf.data(), *n))) co_return;
  }
  // The client sees whether the answer arrived; its own checks say so.
  (void)co_await s.shutdown();
}

// A client stream to the loopback server, its handshake done; null when the handshake failed.
asio::awaitable<std::unique_ptr<Stream>> connectedClient(Loopback& lb, base::Status& failure) {
  tcp::socket sock(lb.io);
  co_await sock.async_connect(lb.endpoint(), kTuple);
  auto s = std::make_unique<Stream>(std::move(sock), clientConfig());
  if (auto st = co_await s->handshake(); !st) {
    failure = st;
    co_return nullptr;
  }
  co_return s;
}

// Runs body on a client connected to an echo server; the test fails unless body runs to its end.
void withEchoClient(const std::function<asio::awaitable<void>(Loopback&, Stream&)>& body) {
  Loopback lb;
  asio::co_spawn(lb.io, echoServer(lb.acc), asio::detached);
  bool finished = false;
  base::Status failure = base::ok();
  asio::co_spawn(
      lb.io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await connectedClient(lb, failure);
        if (!client) co_return;
        co_await body(lb, *client);
        finished = true;
      },
      asio::detached);
  lb.io.run_for(20s);
  ASSERT_OK(failure);
  EXPECT_TRUE(finished);
}

// After a pause, notes the stream's input capacity (while a reader waits) and has the echo
// server send "pong".
void pongLater(Loopback& lb, Stream& s, std::chrono::milliseconds pause, size_t& capacity) {
  asio::co_spawn(
      lb.io,
      [&lb, &s, pause, &capacity]() -> asio::awaitable<void> {
        asio::steady_timer t(lb.io, pause);
        co_await t.async_wait(asio::use_awaitable);
        capacity = s.connection().inputCapacity();
        (void)co_await s.write(base::ByteView(reinterpret_cast<const uint8_t*>("pong"), 4));
      },
      asio::detached);
}

TEST(Stream, EchoAndCloseNotify) {
  Loopback lb;
  asio::co_spawn(lb.io, echoServer(lb.acc), asio::detached);
  base::Status result = base::Error("test: did not finish");
  asio::co_spawn(
      lb.io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await connectedClient(lb, result);
        if (!client) co_return;
        Stream& s = *client;
        Bytes data(300000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        if (auto st = co_await s.write(data); !st) {
          result = st;
          co_return;
        }
        Bytes got;
        std::vector<uint8_t> buf(50000);
        while (got.size() < data.size()) {
          auto n = co_await s.readSome(buf);
          if (!n) {
            result = n.error();
            co_return;
          }
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        }
        if (got != data) {
          result = base::Error("echo differs");
          co_return;
        }
        if (s.client().keyUpdatesReceived() != 1) {
          result = base::Error("the server's key update was not seen");
          co_return;
        }
        if (auto st = co_await s.shutdown(); !st) {
          result = st;
          co_return;
        }
        auto end = co_await s.readSome(buf);
        result = !end.ok() && end.error().Is(eofError()) ? base::ok()
                                                          : base::Status(base::Error("no clean end"));
      },
      asio::detached);
  lb.io.run_for(20s);
  ASSERT_OK(result);
}

// A reader that waits without a buffer: waitReadable ends on data and on the peer's close_notify,
// the stream holds no input buffer while it waits, and an ended or closed stream never waits.
TEST(Stream, WaitReadableEndsOnDataAndOnTheEnd) {
  withEchoClient([](Loopback& lb, Stream& s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(100);
    auto readText = [&]() -> asio::awaitable<std::string> {
      for (;;) {
        co_await s.waitReadable();
        auto n = co_await s.readSome(buf);
        if (!n) co_return "error: " + n.error().message();
        if (*n > 0) co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
    };
    // The first exchange also takes the server's key update off the wire.
    EXPECT_TRUE(co_await s.write(base::ByteView(reinterpret_cast<const uint8_t*>("ping"), 4)));
    EXPECT_EQ(co_await readText(), "ping");
    asio::steady_timer settle(lb.io, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_TRUE(s.readWouldWait());

    size_t capacityDuringWait = SIZE_MAX;
    pongLater(lb, s, 30ms, capacityDuringWait);
    co_await s.waitReadable();
    EXPECT_EQ(capacityDuringWait, 0u);
    EXPECT_FALSE(s.readWouldWait());
    auto n = co_await s.readSome(buf);
    EXPECT_TRUE(n.ok() &&
                std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)) == "pong");

    // Our close_notify makes the server end too; its close_notify ends the wait.
    EXPECT_TRUE(co_await s.shutdown());
    co_await s.waitReadable();
    auto end = co_await s.readSome(buf);
    EXPECT_TRUE(!end.ok() && end.error().Is(eofError()));
    EXPECT_FALSE(s.readWouldWait());
    co_await s.waitReadable();  // returns at once

    s.socket().close();
    EXPECT_FALSE(s.readWouldWait());
    co_await s.waitReadable();
  });
}

TEST(Stream, ReadSomeOnAQuietStreamWaitsWithoutABuffer) {
  withEchoClient([](Loopback& lb, Stream& s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(100);
    auto text = [&](const base::Result<size_t>& n) {
      return n.ok() ? std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n))
                    : "error: " + n.error().message();
    };
    EXPECT_TRUE(co_await s.write(base::ByteView(reinterpret_cast<const uint8_t*>("ping"), 4)));
    std::string got;
    while (got.empty()) got = text(co_await s.readSome(buf));  // the key update comes first
    EXPECT_EQ(got, "ping");

    size_t capacityDuringWait = SIZE_MAX;
    pongLater(lb, s, 50ms, capacityDuringWait);
    EXPECT_EQ(text(co_await s.readSome(buf)), "pong");
    EXPECT_EQ(capacityDuringWait, 0u);

    asio::cancellation_signal cancel;
    std::optional<base::Status> cancelled;
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<base::Status> {
          auto n = co_await s.readSome(buf);
          co_return n.ok() ? base::Status(base::Error("read " + text(n))) : base::Status(n.error());
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, base::Status st) {
          cancelled = std::move(st);
        }));
    asio::steady_timer t(lb.io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    cancel.emit(asio::cancellation_type::terminal);
    co_await asio::post(lb.io, asio::use_awaitable);
    EXPECT_TRUE(cancelled.has_value() && !cancelled->ok() && isCanceled(cancelled->error()));
  });
}

TEST(Stream, EndWithoutCloseNotifyIsAnError) {
  Loopback lb;
  asio::co_spawn(lb.io, serveOne(lb.acc, true), asio::detached);
  std::optional<base::Error> readErr;
  asio::co_spawn(
      lb.io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(lb.io);
        co_await sock.async_connect(lb.endpoint(), kTuple);
        Stream s(std::move(sock), clientConfig());
        if (auto st = co_await s.handshake(); !st) {
          readErr = st.error();
          co_return;
        }
        std::vector<uint8_t> buf(100);
        auto n = co_await s.readSome(buf);
        if (!n) readErr = n.error();
      },
      asio::detached);
  lb.io.run_for(20s);
  ASSERT_TRUE(readErr);
  EXPECT_EQ(readErr->message(), "tls: unexpected EOF");
}

TEST(Stream, CancellingTheCallerAbortsTheHandshake) {
  Loopback lb;
  tcp::socket silent(lb.io);  // accepted and never answered
  lb.acc.async_accept(silent, [](std::error_code) {});
  asio::cancellation_signal cancel;
  std::optional<base::Status> result;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      lb.io,
      [&]() -> asio::awaitable<base::Status> {
        tcp::socket sock(lb.io);
        co_await sock.async_connect(lb.endpoint(), kTuple);
        Stream s(std::move(sock), clientConfig());
        co_return co_await s.handshake();
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, base::Status st) {
        took = std::chrono::steady_clock::now() - started;
        result = std::move(st);
      }));
  asio::steady_timer timer(lb.io, 100ms);
  timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  lb.io.run_for(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(isCanceled(result->error())) << result->error().message();
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace tls
