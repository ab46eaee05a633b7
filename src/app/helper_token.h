// Where helper mode takes its token from: -token, -token-file, or the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/cmdline.h"
#include "base/result.h"

namespace app {

// The environment variable that may carry the token, so it need not appear on a command line
// that every local user can read.
inline constexpr const char* kTokenEnv = "QUORVANTIS_HELPER_TOKEN";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// -token and -token-file together are refused; either one wins over the environment; with none
// of the three the token is empty (and the helper refuses every request).
base::Result<std::string> resolveHelperToken(const Options& o, const EnvLookup& env);

// Reads the variable from the process environment and removes it there, so system tools the
// helper runs later do not inherit it.
std::optional<std::string> takeEnv(const char* name);

}  // namespace app
