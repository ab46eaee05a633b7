// The macOS installation: a launchd daemon run by root. A bash program, run through AppleScript's
// "do shell script … with administrator privileges" (the system's administrator prompt) as
// `/bin/bash -c PROGRAM` rather than from a file the user could change, installs a root-owned copy
// of the executable the user runs into /Library/PrivilegedHelperTools, writes the token file and
// the property list that starts that copy, and reloads the job.
//
// Before it writes anything the program checks what it installs and where: the executable must be
// a regular file (no link) owned by the caller or root, opened once and copied from that
// descriptor into a private folder, and the copy must pass codesign's strict check against the
// publisher requirement of the Team ID fixed at build time (the one the self-update checks
// bundles against); every folder it writes in, and every folder above, must be a real folder that
// only root may change. Files are written as new files in the checked folder and renamed into
// place; folders are made one at a time; ownership is set with `chown -h`.
//
// The token never appears on a command line. "do shell script" gives its command no standard
// input, so the token reaches the program in a file of the caller's (mode 0600) that the program
// accepts only as a regular file, no link, owned by the caller, of at most 64 bytes, read within
// a time limit. This is plain text and process logic, built and tested on every platform; only
// InstallDaemon on macOS uses it with the real system paths.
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
  std::string tempDir;  // for the token file; empty: $TMPDIR, else /tmp
  // Where the folder checks stop going up: empty for the machine itself ("/"); tests use a
  // temporary root owned by root.
  std::string root;
  // The Team ID whose Developer ID must sign the executable; not a valid one: nothing installs.
  std::string teamID;

  std::string plistPath() const { return launchDaemons + "/" + label + ".plist"; }
  std::string helperPath() const { return helperTools + "/" + label; }
  std::string tokenPath() const { return stateDir + "/helper.token"; }
  std::string logPath() const { return logDir + "/helper.log"; }
};

// The property list: the helper copy started with --helper --daemon --addr ADDR --token-file
// FILE, at load and again whenever it ends, standard output and error to the log file.
std::string daemonPlist(const DarwinPaths& p, const std::string& addr);

// The program run as root, with the token file's path and the caller's user id as its arguments:
// the checks, then the helper copy (0755, root:wheel), the token file (0600), the log folder, the
// property list (0600, root:wheel), then the job unloaded (if loaded) and loaded again. A refusal
// ends it with "install: …" on standard error and nothing written.
std::string darwinInstallScript(const DarwinPaths& p, const std::string& exe,
                                const std::string& addr);

// Writes the token file "qv-token-*", runs the program through osascript on PATH (with this
// process's user id as the caller's) and removes the file again. A refused prompt or a failing program gives "install daemon: %v (%s)".
base::Status installDaemonDarwin(const DarwinPaths& p, const std::string& exe,
                                 const std::string& addr, const std::string& token);

}  // namespace elevate
