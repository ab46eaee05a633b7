// A TCP port on 127.0.0.1 that was free a moment ago (bound by the system's choice, read back,
// closed): for a listener the test starts next, or for a connect that must find nothing there.
// Another process may take it meanwhile; tests that can listen on port 0 do that instead.
// 0 when no port could be had.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "close_on_exec.h"

namespace testsupport {

inline uint16_t freeLoopbackPort() {
  const int fd = cloexecSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testsupport
