// The XDG autostart folder: "autostart" in the same configuration folder as the preferences.
#include <filesystem>

#include "app/autostart.h"

namespace app {

std::string autostartPath(const EnvLookup& env) {
  auto config = std::filesystem::path(prefsPath(env)).parent_path().parent_path();
  return (config / "autostart" / "quorvantis.desktop").string();
}

base::Result<std::string> autostartEntry(const std::string& exe) { return desktopEntry(exe); }

}  // namespace app
