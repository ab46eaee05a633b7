// The macOS installation: a launchd daemon whose property list and token file a small bash script
// writes as root, run through AppleScript's "do shell script … with administrator privileges",
// which shows the system's administrator prompt. This is plain text and process logic, built and
// tested on every platform; only InstallDaemon on macOS uses it with the real system paths.
#pragma once

#include <string>

#include "base/result.h"

namespace elevate {

struct DarwinPaths {
  std::string label = "net.quorvantis.helper";           // the launchd job; names the plist
  std::string launchDaemons = "/Library/LaunchDaemons";  // where the plist goes
  // The daemon's own folder (root only): holds the token file.
  std::string stateDir = "/Library/Application Support/Quorvantis";
  // The daemon's log folder; not /tmp, where any local user could plant a symlink in its place.
  std::string logDir = "/Library/Logs/Quorvantis";
  std::string tempDir;  // for the script file; empty: $TMPDIR, else /tmp

  std::string plistPath() const { return launchDaemons + "/" + label + ".plist"; }
  std::string tokenPath() const { return stateDir + "/helper.token"; }
  std::string logPath() const { return logDir + "/helper.log"; }
};

// The property list: the helper started with --helper --daemon --addr ADDR --token-file FILE,
// at load and again whenever it ends, standard output and error to the log file.
std::string daemonPlist(const DarwinPaths& p, const std::string& exe, const std::string& addr);

// The script run as root: token file (0600, root), log folder, property list (0600, root:wheel),
// then the job unloaded (if loaded) and loaded again.
std::string darwinInstallScript(const DarwinPaths& p, const std::string& exe,
                                const std::string& addr, const std::string& token);

// Writes the script to "qv-install-*.sh", runs osascript on PATH with it, and removes the script
// again. A refused prompt or a failing script gives "install daemon: %v (%s)".
base::Status installDaemonDarwin(const DarwinPaths& p, const std::string& exe,
                                 const std::string& addr, const std::string& token);

}  // namespace elevate
