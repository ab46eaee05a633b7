// The steps both platforms' updates share: the working folder, the swap of the installed copy
// with the staged one (with its ".old" and ".update" states and rollback), and the relaunch script
// that waits for this process to end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/self_update.h"
#include "base/result.h"

namespace app {

// The text as one shell word in single quotes; each quote inside becomes '\''.
std::string shQuote(std::string_view s);

// "while KILL -0 PID 2>/dev/null; do SLEEP 0.2; done; exec COMMAND", with the environment's tools
// and `command` given as a ready shell text.
std::string relaunchScript(const UpdateEnv& env, const std::string& command);

// A new folder "qv-update-" plus a unique suffix inside `root`; the system's error on failure.
base::Result<std::string> makeUpdateDir(const std::string& root);

// Starts argv[0] (an absolute path) with argv in a new session, detached from this process: it is
// not this process's child, and nothing waits for it. The error if it could not be started.
base::Status startInNewSession(const std::vector<std::string>& argv);

// The environment of this process: `executablePath` from the platform, the temporary folder of
// TMPDIR (else /tmp), tools run by base::run without a log line, the built-in key.
UpdateEnv systemUpdateEnv(std::function<base::Result<std::string>()> executablePath);

// Removes a file or folder with all contents, ignoring failures.
void removeQuietly(const std::string& path);

// The error a stat of a missing path gives: "stat PATH: REASON", or none when it exists.
std::optional<base::Error> statError(const std::string& path);

// Moves `installed` aside to `installed`.old, renames `staging` into its place and removes the
// old copy. A failure to move aside removes the staging copy; a failure to put the new copy in
// place moves the old one back (the staging copy stays for the next attempt to remove).
base::Status swapInstalled(const std::string& installed, const std::string& staging);

// Starts the relaunch script with the environment's shell in a new session.
base::Status armRelaunch(const UpdateEnv& env, const std::string& command);

}  // namespace app
