#include "elevate/elevate.h"
#include "elevate/elevate_darwin.h"

#ifndef QV_MAC_TEAM_ID
#error "QV_MAC_TEAM_ID must be set by the build"
#endif

namespace elevate {

base::Status InstallDaemon(const std::string& exe, const std::string& addr,
                           const std::string& token) {
  DarwinPaths paths;
  paths.teamID = QV_MAC_TEAM_ID;
  return installDaemonDarwin(paths, exe, addr, token);
}

}  // namespace elevate
