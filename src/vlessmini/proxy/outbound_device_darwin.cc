#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"
#include "base/sys_error.h"
#include "vlessmini/proxy/outbound_device.h"

namespace vlessmini {

base::Status bindSocketToDevice(int fd, const std::string& ifname) {
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) {
    return base::sysError(base::cat("bind to device ", base::quote(ifname)), errno);
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index) != 0) {
    return base::sysError(base::cat("bind to device ", base::quote(ifname)), errno);
  }
  return base::ok();
}

base::Status markSocket(int fd, uint32_t mark) {
  (void)fd;
  (void)mark;
  return base::ok();
}

}  // namespace vlessmini
