#include "tls/stream.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tls {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Application data is sealed this much at a time before it is written.
constexpr size_t kWriteBatch = 4 * kMaxPlaintext;

}  // namespace

base::Error asioError(const std::error_code& ec) {
  return base::Error::WithDetail(ec.message(), ec);
}

bool isCanceled(const base::Error& err) {
  const std::error_code* ec = err.As<std::error_code>();
  return ec != nullptr && *ec == asio::error::operation_aborted;
}

Stream::Stream(asio::ip::tcp::socket socket, ClientConfig config)
    : socket_(std::move(socket)), client_(std::make_unique<Client>(std::move(config))) {}

Stream::~Stream() = default;

asio::awaitable<base::Status> Stream::flush() {
  while (!client_->output().empty()) {
    base::ByteView out = client_->output();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out.data(), out.size()), kTuple);
    client_->consumeOutput(n);
    if (ec) co_return asioError(ec);
  }
  co_return base::ok();
}

asio::awaitable<base::Status> Stream::handshake() {
  if (!client_->handshakeDone() && !client_->failure() && client_->output().empty()) {
    if (auto st = client_->start(); !st) co_return st;
  }
  for (;;) {
    if (auto st = co_await flush(); !st) co_return st;
    if (client_->failure()) co_return *client_->failure();
    if (client_->handshakeDone()) co_return base::ok();
    std::span<uint8_t> buf = client_->readBuffer();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return base::Error("tls: connection closed during the handshake");
    if (ec) co_return asioError(ec);
    if (auto st = client_->received(n); !st) {
      (void)co_await flush();  // the alert, best effort
      co_return st;
    }
  }
}

asio::awaitable<base::Result<size_t>> Stream::readSome(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    auto got = client_->readApp(out);
    if (!got || *got > 0) co_return got;
    std::span<uint8_t> buf = client_->readBuffer();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return base::Error("tls: unexpected EOF");
    if (ec) co_return asioError(ec);
    if (auto st = client_->received(n); !st) co_return st.error();
  }
}

asio::awaitable<base::Status> Stream::write(base::ByteView data) {
  do {
    size_t n = std::min(data.size(), kWriteBatch);
    if (auto st = client_->writeApp(data.first(n)); !st) co_return st;
    if (auto st = co_await flush(); !st) co_return st;
    data = data.subspan(n);
  } while (!data.empty());
  co_return base::ok();
}

asio::awaitable<base::Status> Stream::shutdown() {
  if (auto st = client_->closeNotify(); !st) co_return st;
  if (auto st = co_await flush(); !st) co_return st;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return base::ok();
}

}  // namespace tls
