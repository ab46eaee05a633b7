// Pieces of the helper supervision that stand on their own (App's ensureHelper, ensureDaemon and
// waitHelper live in helper_supervision.cc).
#pragma once

#include <string>

#include "app/exe_path.h"
#include "base/result.h"

namespace app {

// Whether a daemon that saved `version` speaks this build's protocol and may be reused: "2"
// only. Earlier ones listen on a loopback port, and are replaced by an installation.
bool helperVersionCompatible(const std::string& version);

}  // namespace app
