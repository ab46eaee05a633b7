// The network watch on macOS: the routing socket, which receives every routing message of the
// system (one per read), and a pipe that Stop writes to; Wait polls both.
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>

#include "base/format.h"
#include "base/sys_error.h"
#include "tunnel/hostnet/net_watch.h"
#include "tunnel/hostnet/route_messages.h"

namespace tunnel {

// The routing-socket reader (route_messages.h) is built without the system's headers; here its
// layout is held against them, for each architecture the application is built for.
static_assert(std::endian::native == std::endian::little);
static_assert(rtm::kVersion == RTM_VERSION);
static_assert(rtm::kAdd == RTM_ADD && rtm::kDelete == RTM_DELETE && rtm::kChange == RTM_CHANGE &&
              rtm::kNewAddr == RTM_NEWADDR && rtm::kDelAddr == RTM_DELADDR &&
              rtm::kIfInfo == RTM_IFINFO);
static_assert(rtm::kAddrDst == RTA_DST && rtm::kAddrGateway == RTA_GATEWAY &&
              rtm::kAddrNetmask == RTA_NETMASK);
static_assert(RTA_DST == 1 << RTAX_DST && RTA_GATEWAY == 1 << RTAX_GATEWAY &&
              RTA_NETMASK == 1 << RTAX_NETMASK);
static_assert(rtm::kAFInet == AF_INET);
static_assert(rtm::kRouteHeader == sizeof(rt_msghdr));
static_assert(offsetof(rt_msghdr, rtm_msglen) == 0 && sizeof(rt_msghdr::rtm_msglen) == 2);
static_assert(offsetof(rt_msghdr, rtm_version) == 2 && offsetof(rt_msghdr, rtm_type) == 3);
static_assert(offsetof(rt_msghdr, rtm_index) == rtm::kRouteIndexAt &&
              sizeof(rt_msghdr::rtm_index) == 2);
static_assert(offsetof(rt_msghdr, rtm_addrs) == rtm::kRouteAddrsAt &&
              sizeof(rt_msghdr::rtm_addrs) == 4);
static_assert(offsetof(if_msghdr, ifm_msglen) == 0 && offsetof(if_msghdr, ifm_version) == 2 &&
              offsetof(if_msghdr, ifm_type) == 3);
static_assert(offsetof(if_msghdr, ifm_index) == rtm::kIfIndexAt && sizeof(if_msghdr::ifm_index) == 2);
static_assert(offsetof(ifa_msghdr, ifam_msglen) == 0 && offsetof(ifa_msghdr, ifam_version) == 2 &&
              offsetof(ifa_msghdr, ifam_type) == 3);
static_assert(offsetof(ifa_msghdr, ifam_index) == rtm::kIfIndexAt &&
              sizeof(ifa_msghdr::ifam_index) == 2);
// A destination's IPv4 address follows its length, family and port.
static_assert(offsetof(sockaddr_in, sin_len) == 0 && offsetof(sockaddr_in, sin_family) == 1 &&
              offsetof(sockaddr_in, sin_addr) == 4);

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
  if (sock < 0) return base::sysError("routing socket", errno);
  int p[2];
  if (::pipe(p) != 0) {
    int err = errno;
    ::close(sock);
    return base::sysError("pipe", err);
  }
  for (int fd : {sock, p[0], p[1]}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return std::unique_ptr<NetWatch>(std::make_unique<RoutingSocketWatch>(sock, p[0], p[1]));
}

}  // namespace tunnel
