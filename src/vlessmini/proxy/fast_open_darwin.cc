#include "vlessmini/proxy/fast_open.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/tcp_fsm.h>
#include <sys/socket.h>

namespace vlessmini {

FastOpen prepareFastOpen(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& to) {
  sa_endpoints_t endpoints{};
  endpoints.sae_dstaddr = reinterpret_cast<const sockaddr*>(to.data());
  endpoints.sae_dstaddrlen = static_cast<socklen_t>(to.size());
  // The SYN waits for the first write and carries it; a system without fast open, or a server
  // that refuses its data, makes it an ordinary SYN with the data sent after.
  if (connectx(sock.native_handle(), &endpoints, SAE_ASSOCID_ANY,
               CONNECT_RESUME_ON_READ_WRITE | CONNECT_DATA_IDEMPOTENT, nullptr, 0, nullptr,
               nullptr) != 0) {
    return FastOpen::off;
  }
  return FastOpen::connected;
}

bool connectUnanswered(int fd) {
  tcp_connection_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCPS_SYN_SENT;
}

}  // namespace vlessmini
