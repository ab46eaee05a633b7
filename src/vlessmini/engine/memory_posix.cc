// What the memory helpers share on every POSIX system: the descriptor limit.
#include <sys/resource.h>

#include "vlessmini/engine/memory.h"

namespace vlessmini {

size_t spareDescriptors() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<size_t>(rl.rlim_cur / 2);
}

}  // namespace vlessmini
