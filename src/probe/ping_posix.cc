#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "probe/ping.h"
#include "probe/resolve.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

// How long one address may go unanswered before the next is tried beside it (Happy Eyeballs'
// connection attempt delay): a silent first address does not eat the whole limit.
constexpr auto kStagger = std::chrono::milliseconds(250);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts a non-blocking connect; -1 when it failed at once, else the descriptor (owned by `out`).
// Sets `done` when the connection stood at once.
int startConnect(const addrinfo* ai, Fd& out, bool& done) {
  // Close-on-exec and non-blocking set after the socket is made: macOS has neither SOCK_CLOEXEC
  // nor SOCK_NONBLOCK.
  out.fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (out.fd < 0) return -1;
  const int fl = ::fcntl(out.fd, F_GETFL);
  if (::fcntl(out.fd, F_SETFD, FD_CLOEXEC) != 0 || fl < 0 ||
      ::fcntl(out.fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    ::close(out.fd);
    out.fd = -1;
    return -1;
  }
  if (::connect(out.fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    done = true;
    return out.fd;
  }
  if (errno != EINPROGRESS) {
    ::close(out.fd);
    out.fd = -1;
    return -1;
  }
  return out.fd;
}

// Connects to the addresses staggered: each next one starts when those before it failed or
// kStagger passed; true as soon as one connection stands, false when all failed or the deadline
// came. Every descriptor is closed on return.
bool connectAnyBefore(const addrinfo* addrs, Clock::time_point deadline) {
  std::vector<std::unique_ptr<Fd>> open;
  const addrinfo* next = addrs;
  Clock::time_point nextAt = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Start the next address when its turn came, or at once when nothing is pending.
    while (next != nullptr && (now >= nextAt || open.empty())) {
      auto fd = std::make_unique<Fd>();
      bool done = false;
      const addrinfo* ai = next;
      next = next->ai_next;
      if (startConnect(ai, *fd, done) < 0) continue;
      if (done) return true;
      open.push_back(std::move(fd));
      nextAt = now + kStagger;
      break;
    }
    if (open.empty()) return false;
    auto until = deadline;
    if (next != nullptr) until = std::min(until, nextAt);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::vector<pollfd> polls;
    for (const auto& f : open) polls.push_back(pollfd{f->fd, POLLOUT, 0});
    int n = ::poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    std::vector<std::unique_ptr<Fd>> still;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents == 0) {
        still.push_back(std::move(open[i]));
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) {
        return true;
      }
      // This one failed: the next address need not wait for its turn.
      nextAt = Clock::now();
    }
    open = std::move(still);
  }
}

}  // namespace

int64_t Ping(const std::string& host, int port, int limitMs) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(limitMs);
  if (limitMs <= 0 || port <= 0 || port > 65535) return -1;
  auto addrs = resolveBefore(host, port, deadline);
  if (!addrs) return -1;
  if (connectAnyBefore(addrs.get(), deadline)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
  return -1;
}

}  // namespace probe
