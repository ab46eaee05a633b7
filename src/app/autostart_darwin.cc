// A LaunchAgent of the user: launchd reads ~/Library/LaunchAgents at login and runs the
// application there, in the user's graphical session.
#include "app/autostart.h"

namespace app {

std::string autostartPath(const EnvLookup& env) {
  auto home = env("HOME");
  std::string dir =
      home && !home->empty() ? *home + "/Library/LaunchAgents" : "Library/LaunchAgents";
  return dir + "/" + kLaunchAgentLabel + ".plist";
}

base::Result<std::string> autostartEntry(const std::string& exe) { return launchAgentPlist(exe); }

}  // namespace app
