#include <cstdlib>

#include "tunnel/firewall_darwin.h"
#include "tunnel/journal.h"
#include "tunnel/net.h"
#include "tunnel/net_darwin.h"

namespace tunnel {

std::unique_ptr<Network> newSystemNetwork(base::Logger log) {
  // The helper runs as root: its tools come from the system's folders, whatever PATH it inherited.
  return std::make_unique<DarwinNetwork>(std::move(log), base::kSystemToolPath);
}

std::unique_ptr<Firewall> newSystemFirewall(base::Logger log, std::string stateDir) {
  return std::make_unique<PfFirewall>(std::move(log), std::move(stateDir), base::kSystemToolPath);
}

std::string defaultStateDir() {
  const char* dir = std::getenv("QUORVANTIS_STATE_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/Library/Application Support/Quorvantis";
}

// macOS has one network stack for the whole machine.
std::string networkWorld() { return ""; }

}  // namespace tunnel
