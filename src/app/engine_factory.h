// Builds the helper's packet engine: every flow goes to the VPN server over REALITY and VLESS.
#pragma once

#include <memory>

#include "vlessmini/wiring/engine.h"

namespace app {

std::shared_ptr<vlessmini::Engine> makeEngine();

}  // namespace app
