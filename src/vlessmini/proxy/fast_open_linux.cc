#include "vlessmini/proxy/fast_open.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vlessmini {

FastOpen prepareFastOpen(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint&) {
  int on = 1;
  if (setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) != 0) {
    return FastOpen::off;  // an older kernel
  }
  return FastOpen::armed;
}

bool connectUnanswered(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_SYN_SENT;
}

}  // namespace vlessmini
