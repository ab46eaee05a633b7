#include "tunnel/net.h"
#include "tunnel/net_darwin.h"

namespace tunnel {

std::unique_ptr<Network> newSystemNetwork(base::Logger log) {
  return std::make_unique<DarwinNetwork>(std::move(log));
}

}  // namespace tunnel
