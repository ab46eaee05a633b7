// The HTTP/1.1 server under the helper's control protocol: cpp-httplib's request parsing and
// routing, with our own connection handling around it:
//   - one thread per connection, so a slow or idle client never holds up another request;
//   - a limit on reading each request's header (from accept, or from the first byte of a
//     following request on a kept-alive connection) and none on the rest;
//   - a shutdown that stops accepting, closes idle connections at once and lets requests in
//     flight finish, with a way to cut the stragglers off afterwards;
//   - a listening socket without SO_REUSEPORT, so a second helper on the same port fails to bind;
//   - a cap on connections served at once and on the bytes of each request's header: a
//     connection over the cap, or one whose thread cannot be started, is answered 503 at once;
//     a header over the cap ends the connection.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/result.h"

namespace ipc {

class HttpServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds header{5000};
    std::chrono::milliseconds idle{30000};  // a kept-alive connection with no request is closed
    size_t connections = 64;                // served at once
    size_t headerBytes = 16 * 1024;         // request line and header lines of one request
    // Starts a connection's thread; throws std::system_error when it cannot (tests stand in).
    std::function<std::thread(std::function<void()>)> startThread;
  };

  explicit HttpServer(Limits limits);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the literal address `ip` and `port` (0: the system picks).
  base::Status bindTo(const std::string& ip, int port);
  // The bound port.
  int port() const { return port_; }

  // Accepts and serves until beginShutdown; false when accepting failed for another reason.
  // Returns only after every connection has ended.
  bool serve();

  // Stops accepting and closes every connection that is not inside a request; connections
  // inside one close after answering it.
  void beginShutdown();
  // Shuts the sockets of the connections still open, which fails their pending reads and writes.
  void abortConnections();

  // Runs after a request's header has been read and before its body is: the place to refuse a
  // request without reading its body, or to answer it entirely.
  void onHeader(HandlerWithResponse hook) { onHeader_ = std::move(hook); }

  // For the routing hooks: marks the connection of the request being handled on this thread to be
  // closed after the answer (used when a request is refused before its body was read).
  static void closeAfterAnswer();
  static bool closingAfterAnswer();
  // Reads exactly `n` body bytes of the request being handled on this thread; nothing when the
  // connection ends first.
  static std::optional<std::string> readBody(size_t n);

 private:
  bool process_and_close_socket(socket_t sock) override;

  Limits limits_;
  HandlerWithResponse onHeader_;
  int port_ = 0;
  int wakePipe_[2] = {-1, -1};  // readable once shutdown begins; wakes every idle wait
  std::atomic<bool> shuttingDown_{false};
  std::mutex connMu_;
  std::set<socket_t> conns_;
};

}  // namespace ipc
