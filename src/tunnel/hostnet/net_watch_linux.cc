// The network watch on Linux: an rtnetlink socket subscribed to link, IPv4 address and IPv4 route
// changes, and an eventfd that Stop raises; Wait polls both.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/sys_error.h"
#include "tunnel/hostnet/net_watch.h"

namespace tunnel {
namespace {

class NetlinkWatch : public NetWatch {
 public:
  NetlinkWatch(int sock, int stop) : sock_(sock), stop_(stop) {}
  ~NetlinkWatch() override {
    ::close(sock_);
    ::close(stop_);
  }

  bool Wait(std::chrono::milliseconds limit) override {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (n <= 0 || (fds[1].revents & POLLIN)) return false;
    if (!(fds[0].revents & (POLLIN | POLLERR))) return false;
    // Every message counts as a change; the caller looks at the routes itself. An overrun
    // (ENOBUFS) means messages were lost, which is a change as well.
    char buf[16384];
    for (;;) {
      ssize_t got = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    return true;
  }

  void Stop() override {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }

 private:
  int sock_;
  int stop_;
};

}  // namespace

base::Result<std::unique_ptr<NetWatch>> newSystemNetWatch() {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return base::sysError("netlink socket", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(sock);
    return base::sysError("netlink bind", err);
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::close(sock);
    return base::sysError("eventfd", err);
  }
  return std::unique_ptr<NetWatch>(std::make_unique<NetlinkWatch>(sock, stop));
}

}  // namespace tunnel
