#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

#include "ipc/proc.h"

namespace ipc {

bool processAlive(int64_t pid) {
  if (pid <= 0) return true;
  // An id that pid_t cannot hold names no process; truncating it could name a real one.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace ipc
