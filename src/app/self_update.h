// Self-update: replaces the installed application with the newest version the service publishes
// and arms a relaunch that starts it once this process has exited. Runs on the caller's thread
// and blocks it for the whole download and copy. On success the caller must end the process soon.
#pragma once

#include "backend/client.h"
#include "base/result.h"

namespace app {

base::Status selfUpdate(backend::Client& cp);

}  // namespace app
