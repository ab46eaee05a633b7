// Installation of the privileged helper as a root service that starts at boot and is started again
// whenever it ends. The GUI runs as the user, so the installation asks the system for the
// administrator's approval and blocks its caller until the prompt has been answered and the
// installation has ended (at most kInstallLimit).
//
// The service never runs the file the user started: the installation runs a root-owned copy in a
// folder only root may change. The helper's token never appears on a command line: the
// installation writes it to a file that only root can read, in the helper's own state folder, and
// starts the helper with --token-file; each installation gets a new token from its caller.
// Holds no lock and shares no state; any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace elevate {

// What the controller calls: executable path, helper address ("unix:PATH" of the control
// socket), token.
using Installer = std::function<base::Status(const std::string& exe, const std::string& addr,
                                             const std::string& token)>;

// The platform's installation with the system's own paths (elevate_darwin on macOS,
// elevate_linux on Linux).
base::Status InstallDaemon(const std::string& exe, const std::string& addr,
                           const std::string& token);

// Refuses values that the installation would have to write into files or command lines with a
// control character in them (a line feed would add lines to a unit or property list).
base::Status checkInstallValues(const std::string& exe, const std::string& addr,
                                const std::string& token);

// How long the administrator prompt and the installation script may take together.
inline constexpr std::chrono::minutes kInstallLimit{10};

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; quotes stay.
std::string xmlEscape(std::string_view s);
// One single-quoted shell word; a quote inside becomes '\''.
std::string shellQuote(std::string_view s);
// An AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string appleQuote(std::string_view s);

}  // namespace elevate
