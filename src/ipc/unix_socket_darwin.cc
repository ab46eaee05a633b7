#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "ipc/unix_socket.h"

namespace ipc {

std::string runDir() {
  const char* dir = std::getenv("QUORVANTIS_RUN_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/var/run/quorvantis";
}

base::Result<PeerCred> peerCred(int fd) {
  xucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &c, &len) != 0 || c.cr_version != XUCRED_VERSION) {
    return base::Error(base::cat("LOCAL_PEERCRED: ", std::strerror(errno)));
  }
  PeerCred out{static_cast<uint32_t>(c.cr_uid), 0};
  pid_t pid = 0;
  len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0) out.pid = pid;
  return out;
}

std::optional<uint32_t> processUid(int64_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t len = sizeof info;
  if (::sysctl(mib, 4, &info, &len, nullptr, 0) != 0 || len == 0) return std::nullopt;
  return static_cast<uint32_t>(info.kp_eproc.e_ucred.cr_uid);
}

}  // namespace ipc
