#include "tunnel/hostnet/firewall_linux.h"
#include "tunnel/hostnet/net.h"
#include "tunnel/hostnet/net_linux.h"

namespace tunnel {

std::unique_ptr<Network> newSystemNetwork(base::Logger log) {
  LinuxNetOptions opts;
  opts.log = std::move(log);
  // The helper runs as root: its tools come from the system's folders, whatever PATH it inherited.
  opts.toolPath = base::kSystemToolPath;
  return std::make_unique<LinuxNetwork>(std::move(opts));
}

std::unique_ptr<Firewall> newSystemFirewall(base::Logger log, std::string stateDir) {
  return std::make_unique<NftFirewall>(std::move(log), std::move(stateDir), base::kSystemToolPath);
}

}  // namespace tunnel
