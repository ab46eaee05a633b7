// macOS has no control groups to start a program in; apps outside the tunnel would need a
// network extension there (docs/outside-apps.md).
#include "tunnel/hostnet/outside.h"

namespace tunnel {

std::unique_ptr<OutsideApps> newSystemOutsideApps(base::Logger, const std::string&) {
  return nullptr;
}

}  // namespace tunnel
