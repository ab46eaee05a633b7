#include "tunnel/net.h"
#include "tunnel/net_linux.h"

namespace tunnel {

std::unique_ptr<Network> newSystemNetwork(base::Logger log) {
  LinuxNetOptions opts;
  opts.log = std::move(log);
  return std::make_unique<LinuxNetwork>(std::move(opts));
}

}  // namespace tunnel
