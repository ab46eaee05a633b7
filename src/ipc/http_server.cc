#include "ipc/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "ipc/unix_socket.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// A socket stream with an optional deadline for reads. Past the deadline every read and write
// fails, so a header that does not arrive in time ends the connection without an answer.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, std::optional<Clock::time_point> deadline, size_t headerBytes)
      : sock_(sock), deadline_(deadline), headerLeft_(headerBytes) {}

  // The header is in: no byte limit for the rest, and the body's own deadline.
  void startBody(Clock::time_point deadline) {
    deadline_ = deadline;
    inHeader_ = false;
  }
  bool expired() const { return expired_; }
  void markClose() { close_ = true; }
  bool closing() const { return close_; }

  bool is_readable() const override { return pos_ < len_ || waitReadable(); }
  bool is_writable() const override { return !expired_; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= len_) {
      if (expired_ || !waitReadable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - pos_);
    if (inHeader_) {
      // A header that keeps coming past the limit ends the connection.
      if (headerLeft_ == 0) {
        expired_ = true;
        return -1;
      }
      k = std::min(k, headerLeft_);
      headerLeft_ -= k;
    }
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (expired_) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static void describe(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  // Waits for input until the deadline, or without limit when there is none.
  bool waitReadable() const {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          expired_ = true;
          return false;
        }
        timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      pollfd p{sock_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  socket_t sock_;
  std::optional<Clock::time_point> deadline_;
  bool inHeader_ = true;
  size_t headerLeft_;
  mutable bool expired_ = false;
  bool close_ = false;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

thread_local DeadlineStream* currentStream = nullptr;
thread_local std::optional<uint32_t> currentPeerUid;
thread_local std::optional<int64_t> currentPeerPid;
thread_local bool currentUnix = false;
// Set on the accepting thread while it turns a connection away itself.
thread_local bool refusingConnection = false;

// Every accepted connection gets its own thread, joined at shutdown: a fixed pool would let a few
// slow or idle clients hold up everyone else. Their number is capped. At the cap `evict` closes
// the oldest connection that is not inside a request and the new one is served; its thread ends
// soon after (its socket is shut), so past the cap at most as many threads as evictions still
// winding down, and never twice the cap. A connection that finds nothing to evict, or whose
// thread cannot be started, is handed back to the accepting thread to be refused.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(size_t cap, std::function<std::thread(std::function<void()>)> start,
                      std::function<bool()> evict)
      : cap_(cap), start_(std::move(start)), evict_(std::move(evict)) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    reapLocked();
    if (workers_.size() < cap_ || (workers_.size() < 2 * cap_ && evict_ && evict_())) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::function<void()> body = [fn, done] {
          fn();
          done->store(true);
        };
        workers_.push_back({start_ ? start_(std::move(body)) : std::thread(std::move(body)), done});
        return;
      } catch (const std::system_error&) {
        // Out of threads: refused below like a connection over the cap.
      }
    }
    lock.unlock();
    refusingConnection = true;
    fn();
    refusingConnection = false;
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const size_t cap_;
  const std::function<std::thread(std::function<void()>)> start_;
  const std::function<bool()> evict_;
  std::mutex mu_;
  std::list<Worker> workers_;
};

// The whole answer to a connection that is turned away, sent without waiting: a peer that does
// not read it loses it, and the accepting thread never blocks.
void refuseBusy(socket_t sock) {
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
      "helper busy\n";
  (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

HttpServer::HttpServer(Limits limits) : limits_(limits) {
  // pipe, then close-on-exec on both ends: macOS has no pipe2.
  if (::pipe(wakePipe_) != 0) {
    wakePipe_[0] = wakePipe_[1] = -1;
  } else if (::fcntl(wakePipe_[0], F_SETFD, FD_CLOEXEC) != 0 ||
             ::fcntl(wakePipe_[1], F_SETFD, FD_CLOEXEC) != 0) {
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
  }
  new_task_queue = [this] {
    return new ThreadPerConnection(limits_.connections, limits_.startThread,
                                   [this] { return evictOldestIdle(); });
  };
  // Plain address reuse (for TIME_WAIT) but never port sharing: with SO_REUSEPORT a second helper
  // could bind the same port and split the requests.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count()));
  set_keep_alive_max_count(1000);
  // A request refused before its body was read leaves that body in the stream; the connection is
  // closed after the answer, and the answer says so.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The header is in: from here on reads have the body's deadline, and the connection is no
    // longer one to evict.
    if (currentStream != nullptr) {
      currentStream->startBody(Clock::now() + limits_.body);
      markBusy(currentStream->socket(), true);
    }
    return onHeader_ ? onHeader_(req, res) : HandlerResponse::Unhandled;
  });
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (closingAfterAnswer()) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  });
}

HttpServer::~HttpServer() {
  for (int fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void HttpServer::closeAfterAnswer() {
  if (currentStream != nullptr) currentStream->markClose();
}

bool HttpServer::closingAfterAnswer() {
  return currentStream != nullptr && currentStream->closing();
}

std::optional<std::string> HttpServer::readBody(size_t n) {
  if (currentStream == nullptr) return std::nullopt;
  std::string body(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = currentStream->read(body.data() + got, n - got);
    if (k <= 0) return std::nullopt;
    got += static_cast<size_t>(k);
  }
  return body;
}

std::optional<uint32_t> HttpServer::peerUid() { return currentPeerUid; }
std::optional<int64_t> HttpServer::peerPid() { return currentPeerPid; }
bool HttpServer::overUnixSocket() { return currentUnix; }

base::Status HttpServer::bindToUnix(const std::string& path) {
  if (wakePipe_[0] < 0) return base::Error("cannot make the shutdown pipe");
  auto fd = listenUnix(path);
  if (!fd) return fd.error();
  svr_sock_ = *fd;
  unix_ = true;
  return base::ok();
}

base::Status HttpServer::bindTo(const std::string& ip, int port) {
  if (wakePipe_[0] < 0) return base::Error("cannot make the shutdown pipe");
  errno = 0;
  if (port == 0) {
    port_ = bind_to_any_port(ip);
  } else {
    port_ = bind_to_port(ip, port) ? port : -1;
  }
  if (port_ < 0) {
    int e = errno;
    return base::Error(base::cat("bind: ", e != 0 ? std::strerror(e) : "cannot listen"));
  }
  // The library listens with a backlog of 5; a burst of connections beyond it would wait for
  // the client's SYN retry (a second or more). Listening again widens it.
  ::listen(svr_sock_, SOMAXCONN);
  return base::ok();
}

bool HttpServer::serve() { return listen_after_bind(); }

void HttpServer::beginShutdown() {
  shuttingDown_ = true;
  if (wakePipe_[1] >= 0) {
    char c = 1;
    (void)!::write(wakePipe_[1], &c, 1);
  }
  // Like stop(), but also when the accept loop has not started yet: it then finds no socket and
  // returns at once.
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
}

void HttpServer::abortConnections() {
  std::lock_guard<std::mutex> lock(connMu_);
  for (auto& [s, c] : conns_) ::shutdown(s, SHUT_RDWR);
}

size_t HttpServer::requestsInFlight() {
  std::lock_guard<std::mutex> lock(connMu_);
  size_t n = 0;
  for (auto& [s, c] : conns_) n += c.busy ? 1 : 0;
  return n;
}

size_t HttpServer::connectionsOpen() {
  std::lock_guard<std::mutex> lock(connMu_);
  size_t n = 0;
  for (auto& [s, c] : conns_) n += c.evicted ? 0 : 1;
  return n;
}

bool HttpServer::idleLocked(socket_t sock, const Conn& c) {
  if (c.busy || c.evicted) return false;
  // A request already waiting in the socket is not idle, even if its thread has not read it
  // yet (under load a client's request can sit there while idle connections keep coming).
  char peek = 0;
  return ::recv(sock, &peek, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

size_t HttpServer::idleConnections() {
  std::lock_guard<std::mutex> lock(connMu_);
  size_t n = 0;
  for (auto& [s, c] : conns_) n += idleLocked(s, c) ? 1 : 0;
  return n;
}

bool HttpServer::evictOldestIdle() {
  std::lock_guard<std::mutex> lock(connMu_);
  Conn* oldest = nullptr;
  socket_t sock = INVALID_SOCKET;
  for (auto& [s, c] : conns_) {
    if (!idleLocked(s, c)) continue;
    if (oldest == nullptr || c.idleSince < oldest->idleSince) {
      oldest = &c;
      sock = s;
    }
  }
  if (oldest == nullptr) return false;
  // Its thread wakes up to a closed socket and ends; the descriptor is closed there.
  oldest->evicted = true;
  ::shutdown(sock, SHUT_RDWR);
  return true;
}

void HttpServer::markBusy(socket_t sock, bool busy) {
  std::lock_guard<std::mutex> lock(connMu_);
  auto it = conns_.find(sock);
  if (it == conns_.end()) return;
  it->second.busy = busy;
  if (!busy) it->second.idleSince = Clock::now();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (refusingConnection) {
    refuseBusy(sock);
    return false;
  }
  auto accepted = Clock::now();
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conns_[sock] = Conn{accepted};
  }
  currentPeerUid.reset();
  currentPeerPid.reset();
  currentUnix = unix_;
  if (unix_) {
    if (auto cred = peerCred(sock)) {
      currentPeerUid = cred->uid;
      if (cred->pid > 0) currentPeerPid = cred->pid;
    }
  } else {
    // An answer goes out as a header write and a body write; without this the second waits for
    // the peer's delayed acknowledgement of the first.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  bool ret = false;
  for (size_t served = 0; served < keep_alive_max_count_; ++served) {
    // Wait for the next request's first byte, unless shutdown began: then an idle connection
    // closes at once, while one whose request is already waiting is still answered.
    auto wait = served == 0 ? std::min(limits_.firstByte, limits_.header) : limits_.idle;
    pollfd p[2] = {{sock, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 2, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (p[0].revents == 0)) break;
    if (served > 0 && shuttingDown_) break;
    auto start = served == 0 ? accepted : Clock::now();
    DeadlineStream strm(sock, start + limits_.header, limits_.headerBytes);
    currentStream = &strm;
    bool closed = false;
    bool last = shuttingDown_ || served + 1 == keep_alive_max_count_;
    ret = process_request(strm, last, closed, nullptr);
    currentStream = nullptr;
    markBusy(sock, false);
    if (!ret || closed || last || strm.expired() || strm.closing()) break;
  }
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conns_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace ipc
