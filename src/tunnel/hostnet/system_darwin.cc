#include "tunnel/hostnet/firewall_darwin.h"
#include "tunnel/hostnet/net.h"
#include "tunnel/hostnet/net_darwin.h"

namespace tunnel {

std::unique_ptr<Network> newSystemNetwork(base::Logger log) {
  // The helper runs as root: its tools come from the system's folders, whatever PATH it inherited.
  return std::make_unique<DarwinNetwork>(std::move(log), base::kSystemToolPath);
}

std::unique_ptr<Firewall> newSystemFirewall(base::Logger log, std::string stateDir) {
  return std::make_unique<PfFirewall>(std::move(log), std::move(stateDir), base::kSystemToolPath);
}

}  // namespace tunnel
