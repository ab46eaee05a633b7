#include "app/run_modes.h"

#include "app/helper_token.h"
#include "app/platform.h"
#include "app/tunnel_factory.h"
#include "base/format.h"
#include "base/log.h"
#include "ipc/server.h"

namespace app {

int runHelperMode(const Options& o) {
  auto token = resolveHelperToken(o, takeEnv);
  if (!token) {
    base::logLine("helper: " + token.error().message());
    return 1;
  }
  return runHelper(o.addr, *token, o.guiPid, o.daemon);
}

int runHelper(const std::string& addr, const std::string& token, int64_t guiPid, bool daemon) {
  base::logLine(base::cat("helper: start addr=", addr, " daemon=", daemon, " gui-pid=", guiPid,
                          " os=", buildOS()));
  auto tun = makeTunnel();
  auto server = ipc::NewServer(addr, token, guiPid, daemon, *tun);
  if (auto st = server->Run(); !st) {
    base::logLine("helper: " + st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace app
