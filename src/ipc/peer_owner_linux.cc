#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/sys_error.h"
#include "ipc/peer_owner.h"

namespace ipc {
namespace {

base::Error ownerError(const char* what, int e) {
  return base::sysError(base::cat("socket owner: ", what), e);
}

}  // namespace

base::Result<uint32_t> connectionPeerOwner(const std::string& localIP, int localPort,
                                           const std::string& peerIP, int peerPort) {
  in_addr local{}, peer{};
  if (::inet_pton(AF_INET, localIP.c_str(), &local) != 1 ||
      ::inet_pton(AF_INET, peerIP.c_str(), &peer) != 1 || localPort <= 0 || localPort > 65535 ||
      peerPort <= 0 || peerPort > 65535) {
    return base::Error("socket owner: not an IPv4 connection");
  }
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return ownerError("netlink", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // One exact lookup, not a dump: the socket whose own address is the peer's and whose remote
  // address is ours.
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(peerPort));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(localPort));
  msg.req.id.idiag_src[0] = peer.s_addr;
  msg.req.id.idiag_dst[0] = local.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return ownerError("send", errno);
  }

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ownerError("receive", errno);
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return ownerError("lookup", e);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
  }
  return base::Error("socket owner: no answer for the connection");
}

}  // namespace ipc
