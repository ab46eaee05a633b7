#include "tls/stream.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <tuple>
#include <utility>

namespace tls {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Application data is sealed this much at a time before it is written.
constexpr size_t kWriteBatch = 4 * kMaxPlaintext;

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Whether a read left the socket empty: it found nothing, or gave less than it had room for (a
// stream socket's read takes all there is up to the room). A hint only: bytes may come at once.
bool tookAll(const std::error_code& ec, size_t n, size_t room) {
  return wouldBlock(ec) || (!ec && n < room);
}

}  // namespace

base::Error asioError(const std::error_code& ec) {
  return base::Error::WithDetail(ec.message(), ec);
}

bool isCanceled(const base::Error& err) {
  const std::error_code* ec = err.As<std::error_code>();
  return ec != nullptr && *ec == asio::error::operation_aborted;
}

asio::awaitable<void> waitSocketReadable(asio::ip::tcp::socket& s) {
  // A peek of one byte, not a bare readiness wait: the reactor tries the peek at once and reports
  // later arrivals too, where a readiness wait would miss bytes or an end of stream that came
  // after the last read but before the wait was armed (the loop may have run in between).
  uint8_t byte = 0;
  std::error_code ec;  // any error is the next read's to report
  co_await s.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                           asio::redirect_error(asio::use_awaitable, ec));
}

Stream::Stream(asio::ip::tcp::socket socket, ClientConfig config) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  auto c = std::make_unique<Client>(std::move(config));
  client_ = c.get();
  conn_ = std::move(c);
}

Stream::Stream(asio::ip::tcp::socket socket, ServerConfig config) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  auto s = std::make_unique<Server>(std::move(config));
  server_ = s.get();
  conn_ = std::move(s);
}

Stream::~Stream() = default;

asio::awaitable<base::Status> Stream::flush() {
  while (!conn_->output().empty()) {
    base::ByteView out = conn_->output();
    // Straight to the socket while it has room; waiting (and the trip through the scheduler that
    // comes with it) only when it is full.
    std::error_code ec;
    size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      inlineOps_ = 0;
      std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(out.data(), out.size()), kTuple);
    } else {
      co_await yieldSometimes();
    }
    conn_->consumeOutput(n);
    if (ec) co_return asioError(ec);
  }
  co_return base::ok();
}

asio::awaitable<std::pair<std::error_code, size_t>> Stream::readMore() {
  std::span<uint8_t> buf = conn_->readBuffer();
  std::error_code ec;
  size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  dry_ = tookAll(ec, n, buf.size());
  if (wouldBlock(ec) && conn_->readNeedsBytes() &&
      conn_->inputCapacity() < Connection::largeInputCapacity()) {
    // A stream that carries little (a flow held open, one waiting for its first answer) waits
    // without its input buffer, as waitReadable does: many of them then hold no buffers. A bulk
    // stream keeps its large one.
    conn_->releaseInput();
    inlineOps_ = 0;
    // Armed right after the read that found nothing, with no turn of the loop in between, so no
    // arrival can slip past it.
    auto [waited] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    if (waited) co_return std::make_pair(waited, size_t{0});
    buf = conn_->readBuffer();
    n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    dry_ = tookAll(ec, n, buf.size());
  }
  if (wouldBlock(ec)) {
    inlineOps_ = 0;
    std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    dry_ = tookAll(ec, n, buf.size());
  } else {
    co_await yieldSometimes();
  }
  co_return std::make_pair(ec, n);
}

asio::awaitable<void> Stream::yieldSometimes() {
  // Socket calls that complete at once never return to the scheduler; now and then this one does,
  // so a busy stream cannot keep the other tasks of its thread waiting.
  if (++inlineOps_ < kMaxInlineOps) co_return;
  inlineOps_ = 0;
  co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

asio::awaitable<base::Status> Stream::handshake() {
  if (client_ != nullptr && !client_->started()) {
    if (auto st = client_->start(); !st) co_return st;
  }
  for (;;) {
    if (auto st = co_await flush(); !st) co_return st;
    if (conn_->failure()) co_return *conn_->failure();
    if (conn_->handshakeDone()) co_return base::ok();
    auto [ec, n] = co_await readMore();
    if (ec == asio::error::eof) co_return base::Error("tls: connection closed during the handshake");
    if (ec) co_return asioError(ec);
    if (auto st = conn_->received(n); !st) {
      (void)co_await flush();  // the alert, best effort
      co_return st;
    }
  }
}

asio::awaitable<base::Result<size_t>> Stream::readSome(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    auto got = conn_->readApp(out);
    if (!got || *got > 0) co_return got;
    auto [ec, n] = co_await readMore();
    if (ec == asio::error::eof) co_return base::Error("tls: unexpected EOF");
    if (ec) co_return asioError(ec);
    if (auto st = conn_->received(n); !st) co_return st.error();
  }
}

bool Stream::readWouldWait() {
  return socket_.is_open() && dry_ && conn_->readNeedsBytes();
}

asio::awaitable<void> Stream::waitReadable() {
  if (!readWouldWait()) co_return;
  conn_->releaseInput();
  co_await waitSocketReadable(socket_);
  dry_ = false;
}

asio::awaitable<base::Status> Stream::write(base::ByteView data) {
  do {
    size_t n = std::min(data.size(), kWriteBatch);
    if (auto st = conn_->writeApp(data.first(n)); !st) co_return st;
    if (auto st = co_await flush(); !st) co_return st;
    data = data.subspan(n);
  } while (!data.empty());
  co_return base::ok();
}

asio::awaitable<base::Status> Stream::keyUpdate(bool askPeer) {
  if (auto st = conn_->sendKeyUpdate(askPeer); !st) co_return st;
  co_return co_await flush();
}

asio::awaitable<base::Status> Stream::shutdown() {
  if (auto st = conn_->closeNotify(); !st) co_return st;
  if (auto st = co_await flush(); !st) co_return st;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return base::ok();
}

}  // namespace tls
