// Pieces of the helper supervision that stand on their own (App's ensureHelper, ensureDaemon and
// waitHelper live in helper_supervision.cc).
#pragma once

#include <string>

#include "app/exe_path.h"
#include "base/result.h"

namespace app {

// Whether a daemon that saved `version` speaks this build's protocol and may be reused: "1" and
// "0.15" to "0.20", compared as whole texts.
bool helperVersionCompatible(const std::string& version);

// A loopback TCP port that was free a moment ago: listens on 127.0.0.1:0, reads the port the
// system picked and closes the listener.
base::Result<int> freePort();

// The helper's address for a port: "127.0.0.1:PORT".
std::string helperAddr(int port);

}  // namespace app
