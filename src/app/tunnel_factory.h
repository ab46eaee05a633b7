// Makes the helper's one tunnel.
#pragma once

#include <memory>

#include "ipc/tunnel_control.h"

namespace app {

// A new tunnel in the state "disconnected".
std::unique_ptr<ipc::TunnelControl> makeTunnel();

}  // namespace app
