#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"
#include "base/sys_error.h"
#include "vlessmini/proxy/outbound_device.h"

namespace vlessmini {

base::Status bindSocketToDevice(int fd, const std::string& ifname) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                   static_cast<socklen_t>(ifname.size())) != 0) {
    return base::sysError(base::cat("bind to device ", base::quote(ifname)), errno);
  }
  return base::ok();
}

base::Status markSocket(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return base::sysError("socket mark", errno);
  }
  return base::ok();
}

}  // namespace vlessmini
