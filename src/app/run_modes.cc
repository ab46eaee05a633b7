#include "app/run_modes.h"

#include "app/helper_token.h"
#include "app/platform.h"
#include "app/tunnel_factory.h"
#include "base/format.h"
#include "base/log.h"
#include "ipc/saved_session.h"
#include "ipc/server.h"
#include "tunnel/session/journal.h"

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
  // The wish to stay connected is read before the tunnel exists: with the kill switch, the
  // tunnel's first act is to keep the dead session's rules instead of removing them.
  auto saved = std::make_shared<ipc::SavedSession>(tunnel::defaultStateDir());
  std::optional<session::Params> restore;
  if (auto kept = saved->Load(); !kept) {
    base::logLine("helper: the session kept to stay connected is refused, nothing restored: " +
                  kept.error().message());
  } else if (*kept) {
    restore = std::move(*kept);
    base::logLine(base::cat("helper: restoring the session kept to stay connected (kill switch ",
                            restore->killSwitch ? "on" : "off", ")"));
  }
  auto tun = makeTunnel(restore);
  auto server = ipc::NewServer(addr, token, guiPid, daemon, *tun);
  server->keepSessions(saved, std::move(restore));
  if (auto st = server->Run(); !st) {
    base::logLine("helper: " + st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace app
