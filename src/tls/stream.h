// A TLS 1.3 stream over an Asio TCP socket, for C++20 coroutines on one thread: the client, or
// the minimal server role of server.h for local test services.
//
//   auto s = std::make_unique<tls::Stream>(std::move(socket), config);
//   s->client().buildHello();  ... edits ...          // optional, see client.h
//   if (auto st = co_await s->handshake(); !st) ...
//   co_await s->write(bytes);  co_await s->readSome(buffer);  co_await s->shutdown();
//
// Cancellation: every socket wait is made with the awaiting coroutine's cancellation slot, so
// cancelling that coroutine (for example a co_spawn bound to an asio::cancellation_signal that the
// owner emits on stop) ends the pending operation at once with asioError(operation_aborted);
// isCanceled() recognises it. Closing the socket ends it too. There are no deadlines of its own:
// callers race a timer when they need one.
//
// One readSome and one write (or shutdown) may be pending at the same time; two reads or two
// writes at once are not allowed. The stream owns the socket but never closes it on failure:
// the owner does, through socket(). The socket is put in non-blocking mode: the stream reads and
// writes directly while the socket is ready and waits only when it is not, so synchronous calls
// on socket() report would_block instead of waiting.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <span>
#include <system_error>

#include "base/result.h"
#include "tls/client.h"
#include "tls/server.h"

namespace tls {

// An Asio error as a base::Error: the error code's message, with the code as a detail
// (err.As<std::error_code>()).
base::Error asioError(const std::error_code& ec);
// True when `err` is, or wraps, an Asio cancellation (operation_aborted).
bool isCanceled(const base::Error& err);

// For a reader that waits without holding a buffer, on any TCP socket: a wait that returns once
// the socket has bytes, its end or an error (at once when it has them already) or is closed; the
// next read reports any error.
asio::awaitable<void> waitSocketReadable(asio::ip::tcp::socket& s);

class Stream {
 public:
  Stream(asio::ip::tcp::socket socket, ClientConfig config);
  Stream(asio::ip::tcp::socket socket, ServerConfig config);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Connection& connection() { return *conn_; }
  // The role; only the one the stream was made with may be asked for.
  Client& client() { return *client_; }
  Server& server() { return *server_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Runs the handshake to its end. A client sends its ClientHello first (building one unless the
  // caller has). A failure is final; a fatal alert is sent to the peer on the way out when the
  // protocol calls for one.
  asio::awaitable<base::Status> handshake();
  // At least one byte of application data, or an error: eofError() after the server's
  // close_notify, "tls: unexpected EOF" when the connection ends without one.
  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> out);
  // For a reader that waits without holding a buffer: readWouldWait is true when the stream's
  // last read of the socket left it empty (found nothing, or less than there was room for) and
  // nothing whole is buffered; it asks the kernel nothing, so bytes may have come since. And
  // waitReadable returns once the socket has something (bytes, its end, an error) or is closed,
  // at once when something came meanwhile. While it waits the stream keeps no input buffer.
  bool readWouldWait();
  asio::awaitable<void> waitReadable();
  // All of `data`, sealed in records of up to 16 KiB.
  asio::awaitable<base::Status> write(base::ByteView data);
  // Sends a KeyUpdate (asking the peer for one too with askPeer) and moves to the next write key.
  asio::awaitable<base::Status> keyUpdate(bool askPeer);
  // Sends close_notify and shuts down the sending side of the socket.
  asio::awaitable<base::Status> shutdown();

 private:
  asio::awaitable<base::Status> flush();
  asio::awaitable<std::pair<std::error_code, size_t>> readMore();
  asio::awaitable<void> yieldSometimes();
  static constexpr int kMaxInlineOps = 16;

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Connection> conn_;
  Client* client_ = nullptr;
  Server* server_ = nullptr;
  int inlineOps_ = 0;
  // The last read of the socket left it empty (cleared by a wait that found something).
  bool dry_ = false;
};

}  // namespace tls
