// Makes the helper's one tunnel.
#pragma once

#include <memory>
#include <optional>

#include "ipc/tunnel_control.h"

namespace app {

// A new tunnel in the state "disconnected". `restore` is the session the helper is about to
// bring up by itself: with its kill switch on, the rules a dead session left stay in place.
std::unique_ptr<ipc::TunnelControl> makeTunnel(std::optional<session::Params> restore = {});

}  // namespace app
