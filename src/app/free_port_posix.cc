#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/helper_supervision.h"
#include "base/format.h"

namespace app {

base::Result<int> freePort() {
  auto fail = [](const char* op, int fd) {
    base::Error e(base::cat(op, " tcp 127.0.0.1:0: ", std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return e;
  };
  // Close-on-exec set after the socket is made: macOS has no SOCK_CLOEXEC.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("listen", fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail("listen", fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    return fail("listen", fd);
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("addr", fd);
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

}  // namespace app
