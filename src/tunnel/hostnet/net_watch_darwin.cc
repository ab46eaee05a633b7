// The network watch on macOS: the routing socket, which receives every routing message of the
// system (one per read), and a pipe that Stop writes to; Wait polls both.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tunnel/hostnet/net_watch.h"
#include "tunnel/hostnet/route_messages.h"

namespace tunnel {
namespace {

class RoutingSocketWatch : public NetWatch {
 public:
  RoutingSocketWatch(int sock, int stopRead, int stopWrite)
      : sock_(sock), stopRead_(stopRead), stopWrite_(stopWrite) {}
  ~RoutingSocketWatch() override {
    ::close(sock_);
    ::close(stopRead_);
    ::close(stopWrite_);
  }

  bool Wait(std::chrono::milliseconds limit) override {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (n <= 0 || (fds[1].revents & POLLIN)) return false;
    bool moved = false;
    uint8_t buf[8192];
    for (;;) {
      ssize_t got = ::read(sock_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // A lost message (ENOBUFS) may have been the one that mattered.
      if (got < 0 && errno == ENOBUFS) {
        moved = true;
        continue;
      }
      if (got <= 0) break;
      moved = moved ||
              movesDefaultRoute(parseRouteMessages({buf, static_cast<size_t>(got)}));
    }
    return moved;
  }

  void Stop() override {
    char one = 1;
    (void)!::write(stopWrite_, &one, 1);
  }

 private:
  int sock_;
  int stopRead_;
  int stopWrite_;
};

}  // namespace

base::Result<std::unique_ptr<NetWatch>> newSystemNetWatch() {
  int sock = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (sock < 0) return base::Error(base::cat("routing socket: ", std::strerror(errno)));
  int p[2];
  if (::pipe(p) != 0) {
    int err = errno;
    ::close(sock);
    return base::Error(base::cat("pipe: ", std::strerror(err)));
  }
  for (int fd : {sock, p[0], p[1]}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return std::unique_ptr<NetWatch>(std::make_unique<RoutingSocketWatch>(sock, p[0], p[1]));
}

}  // namespace tunnel
