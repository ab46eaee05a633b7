#include "backend/socket_state.h"

#include <sys/socket.h>

namespace backend {

bool socketConnected(long long fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace backend
