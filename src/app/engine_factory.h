// Makes the process-wide packet engine as the tunnel uses it.
#pragma once

#include <memory>

#include "tunnel/session/engine.h"

namespace app {

std::shared_ptr<tunnel::Engine> makeEngine();

}  // namespace app
