// A TLS 1.3 client stream over an Asio TCP socket, for C++20 coroutines on one thread.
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
// the owner does, through socket().
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <span>
#include <system_error>

#include "base/result.h"
#include "tls/client.h"

namespace tls {

// An Asio error as a base::Error: the error code's message, with the code as a detail
// (err.As<std::error_code>()).
base::Error asioError(const std::error_code& ec);
// True when `err` is, or wraps, an Asio cancellation (operation_aborted).
bool isCanceled(const base::Error& err);

class Stream {
 public:
  Stream(asio::ip::tcp::socket socket, ClientConfig config);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Client& client() { return *client_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Sends the ClientHello (building one first unless the caller has) and runs the handshake to
  // its end. A failure is final; a fatal alert is sent to the server on the way out when the
  // protocol calls for one.
  asio::awaitable<base::Status> handshake();
  // At least one byte of application data, or an error: eofError() after the server's
  // close_notify, "tls: unexpected EOF" when the connection ends without one.
  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> out);
  // All of `data`, sealed in records of up to 16 KiB.
  asio::awaitable<base::Status> write(base::ByteView data);
  // Sends close_notify and shuts down the sending side of the socket.
  asio::awaitable<base::Status> shutdown();

 private:
  asio::awaitable<base::Status> flush();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Client> client_;
};

}  // namespace tls
