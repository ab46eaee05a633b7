// ~/Library/Application Support, the per-user configuration folder of macOS.
#include <filesystem>

#include "app/prefs.h"

namespace app {

std::string prefsPath(const EnvLookup& env) {
  std::filesystem::path dir;
  if (auto home = env("HOME"); home && !home->empty()) {
    dir = std::filesystem::path(*home) / "Library" / "Application Support";
  }
  return (dir / "Quorvantis" / "prefs.json").string();
}

}  // namespace app
