// The XDG base directory rules: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
#include <filesystem>

#include "app/prefs.h"

namespace app {
namespace {

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string prefsPath(const EnvLookup& env) {
  std::filesystem::path dir;
  auto home = nonEmpty(env, "HOME");
  if (auto xdg = nonEmpty(env, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
    dir = *xdg;
  } else if (home) {
    dir = std::filesystem::path(*home) / ".config";
  }
  return (dir / "Quorvantis" / "prefs.json").string();
}

}  // namespace app
