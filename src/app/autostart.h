// Start with the system: an entry in the user's session that runs the application with --hidden
// when the user logs in (Linux: an XDG autostart desktop entry; macOS: a LaunchAgent in the
// user's Library). Both forms are built here on every platform; the platform file picks its own.
#pragma once

#include <string>

#include "app/prefs.h"
#include "base/result.h"

namespace app {

inline constexpr char kHiddenFlag[] = "--hidden";
inline constexpr char kLaunchAgentLabel[] = "net.quorvantis.app";

// One argument of a desktop entry's Exec key, quoted by the entry specification's rules and
// escaped for the file's string value. An argument with a line break or a NUL cannot be written.
base::Result<std::string> desktopExecArg(const std::string& arg);
// The whole autostart entry running `exe` --hidden.
base::Result<std::string> desktopEntry(const std::string& exe);
// The LaunchAgent property list running `exe` --hidden at login.
std::string launchAgentPlist(const std::string& exe);

// This platform's entry: where it goes for the environment `env`, and its text for `exe`.
std::string autostartPath(const EnvLookup& env);
base::Result<std::string> autostartEntry(const std::string& exe);

// Writes the entry (atomically, 0600, folders 0700) or removes it; removing one that is not
// there is no error.
base::Status setAutostart(bool on, const std::string& exe, const EnvLookup& env);

}  // namespace app
