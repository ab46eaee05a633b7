// The HTTP/1.1 server under the helper's control protocol: cpp-httplib's request parsing and
// routing, with our own connection handling around it:
//   - one thread per connection, so a slow or idle client never holds up another request;
//   - a limit on reading each request's header (from accept, or from the first byte of a
//     following request on a kept-alive connection), and another on reading its body (from the
//     end of the header), so a client that stops sending holds no thread for long;
//   - a shutdown that stops accepting, closes idle connections at once and lets requests in
//     flight finish, with a way to cut the stragglers off afterwards;
//   - a listening socket without SO_REUSEPORT, so a second helper on the same port fails to bind
//     (on a Unix socket, a second helper finds the first one answering and does not start);
//   - a short limit for a new connection to send its first byte;
//   - a cap on connections served at once and on the bytes of each request's header: at the cap
//     a new connection closes the oldest one that is not inside a request (idle, or still
//     sending its header), so idle connections cannot lock a client out; a connection over the
//     cap when every one is inside a request, or one whose thread cannot be started, is
//     answered 503 at once; a header over the cap ends the connection.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/result.h"

namespace ipc {

class HttpServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds header{5000};
    std::chrono::milliseconds body{10000};      // from the end of the header
    std::chrono::milliseconds firstByte{2000};  // a new connection that sends nothing is closed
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
  // Listens on the Unix socket at `path` (see listenUnix).
  base::Status bindToUnix(const std::string& path);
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
  // Connections whose request header is in and whose answer is not yet sent.
  size_t requestsInFlight();
  // Connections being served (not counting those closed to make room, still winding down).
  size_t connectionsOpen();
  // Connections that a new one at the cap could close now: outside a request, with nothing
  // waiting in the socket.
  size_t idleConnections();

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
  // For the routing hooks: the user at the other end of this thread's connection, when it came
  // over the Unix socket (none over TCP).
  static std::optional<uint32_t> peerUid();
  // The process at the other end, as the kernel recorded it when it connected to the Unix
  // socket; none over TCP or where the system does not tell.
  static std::optional<int64_t> peerPid();
  // Whether this thread's connection came over the Unix socket.
  static bool overUnixSocket();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Shuts the oldest connection that is not inside a request; false when there is none.
  bool evictOldestIdle();
  // Marks the connection of this thread as inside a request (its header is in).
  void markBusy(socket_t sock, bool busy);

  struct Conn {
    std::chrono::steady_clock::time_point idleSince;  // accepted, or its last answer sent
    bool busy = false;
    bool evicted = false;
  };
  // Outside a request, not closed, nothing unread in its socket; the caller holds connMu_.
  static bool idleLocked(socket_t sock, const Conn& c);

  Limits limits_;
  HandlerWithResponse onHeader_;
  int port_ = 0;
  bool unix_ = false;  // listening on a Unix socket
  int wakePipe_[2] = {-1, -1};  // readable once shutdown begins; wakes every idle wait
  std::atomic<bool> shuttingDown_{false};
  std::mutex connMu_;
  std::map<socket_t, Conn> conns_;
};

}  // namespace ipc
