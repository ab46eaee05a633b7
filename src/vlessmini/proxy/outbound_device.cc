#include "vlessmini/proxy/outbound_device.h"

#include <mutex>

namespace vlessmini {
namespace {

std::mutex serverInterfaceMu;
std::string serverInterfaceName;

}  // namespace

void setServerInterface(std::string ifname) {
  std::lock_guard lock(serverInterfaceMu);
  serverInterfaceName = std::move(ifname);
}

std::string serverInterface() {
  std::lock_guard lock(serverInterfaceMu);
  return serverInterfaceName;
}

}  // namespace vlessmini
