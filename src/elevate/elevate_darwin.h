// The macOS installation: a launchd daemon run by root. A bash program, run through AppleScript's
// "do shell script … with administrator privileges" (the system's administrator prompt) as
// `/bin/bash -c PROGRAM` rather than from a file the user could change, copies the executable the
// user runs into /Library/PrivilegedHelperTools (root-owned, like every folder above it), writes
// the token file and the property list that starts that copy, and reloads the job. The token
// reaches it in a file of the caller's (mode 0600), never on a command line. This is plain text
// and process logic, built and tested on every platform; only InstallDaemon on macOS uses it with
// the real system paths.
#pragma once

#include <string>

#include "base/result.h"

namespace elevate {

struct DarwinPaths {
  std::string label = "net.quorvantis.helper";           // the launchd job; names the plist
  std::string launchDaemons = "/Library/LaunchDaemons";  // where the plist goes
  // Where the helper's root-owned copy goes, named by the label.
  std::string helperTools = "/Library/PrivilegedHelperTools";
  // The daemon's own folder (root only): holds the token file.
  std::string stateDir = "/Library/Application Support/Quorvantis";
  // The daemon's log folder; not /tmp, where any local user could plant a symlink in its place.
  std::string logDir = "/Library/Logs/Quorvantis";
  std::string tempDir;  // for the script file; empty: $TMPDIR, else /tmp

  std::string plistPath() const { return launchDaemons + "/" + label + ".plist"; }
  std::string helperPath() const { return helperTools + "/" + label; }
  std::string tokenPath() const { return stateDir + "/helper.token"; }
  std::string logPath() const { return logDir + "/helper.log"; }
};

// The property list: the helper copy started with --helper --daemon --addr ADDR --token-file
// FILE, at load and again whenever it ends, standard output and error to the log file.
std::string daemonPlist(const DarwinPaths& p, const std::string& addr);

// The program run as root, with the token file's path as its first argument: the helper copy
// (0755, root:wheel), the token file (0600, root), the log folder, the property list (0600,
// root:wheel), then the job unloaded (if loaded) and loaded again.
std::string darwinInstallScript(const DarwinPaths& p, const std::string& exe,
                                const std::string& addr);

// Writes the token file "qv-token-*", runs the program through osascript on PATH and removes the
// file again. A refused prompt or a failing program gives "install daemon: %v (%s)".
base::Status installDaemonDarwin(const DarwinPaths& p, const std::string& exe,
                                 const std::string& addr, const std::string& token);

}  // namespace elevate
