#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "probe/ping.h"
#include "probe/resolve.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect to `ai`, waited for until `deadline`.
bool connectBefore(const addrinfo* ai, Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;  // the loop ends on the deadline
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int64_t Ping(const std::string& host, int port, int limitMs) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(limitMs);
  if (limitMs <= 0 || port <= 0 || port > 65535) return -1;
  auto addrs = resolveBefore(host, port, deadline);
  if (!addrs) return -1;
  for (const addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) break;
    if (connectBefore(ai, deadline)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
  }
  return -1;
}

}  // namespace probe
