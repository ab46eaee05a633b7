#include "app/helper_token.h"

#include <cstdlib>

#include "ipc/token.h"

namespace app {

base::Result<std::string> resolveHelperToken(const Options& o, const EnvLookup& env) {
  if (!o.token.empty() && !o.tokenFile.empty()) {
    return base::Error("give the token with -token or -token-file, not both");
  }
  if (!o.tokenFile.empty()) return ipc::readTokenFile(o.tokenFile);
  if (!o.token.empty()) return o.token;
  if (auto v = env(kTokenEnv)) return *v;
  return std::string();
}

std::optional<std::string> takeEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value = v;
  ::unsetenv(name);
  return value;
}

}  // namespace app
