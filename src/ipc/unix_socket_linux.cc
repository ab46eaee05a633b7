#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "ipc/unix_socket.h"

namespace ipc {

std::string runDir() {
  const char* dir = std::getenv("QUORVANTIS_RUN_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/run/quorvantis";
}

base::Result<PeerCred> peerCred(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    return base::Error(base::cat("SO_PEERCRED: ", std::strerror(errno)));
  }
  return PeerCred{c.uid, c.pid};
}

std::optional<uint32_t> processUid(int64_t pid) {
  // "Uid:" real, effective, saved, file-system: the effective one decides what it may do.
  std::ifstream in(base::cat("/proc/", pid, "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint32_t real = 0, effective = 0;
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ipc
