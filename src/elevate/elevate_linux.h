// The Linux installation. With systemd running (its runtime folder exists) the helper becomes a
// unit that is enabled, started and restarted whenever it ends, logging to the journal. Without
// systemd (containers, CI) the helper is started detached in a session of its own with its log
// under the log folder; its process id is kept beside the token so that the next installation can
// stop it and free its port first. Either way a bash script does the root work: run through
// pkexec (polkit's administrator prompt) when the caller is not root, directly when it is.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace elevate {

struct LinuxPaths {
  std::string systemdRunDir = "/run/systemd/system";  // exists when systemd is the init system
  std::string unitDir = "/etc/systemd/system";
  std::string unitName = "quorvantis-helper.service";
  std::string stateDir = "/var/lib/quorvantis";  // root only: the token file and the pid file
  std::string logDir = "/var/log/quorvantis";    // the detached helper's log
  std::string tempDir;                           // for the script file; empty: $TMPDIR, else /tmp
  std::function<bool()> isRoot;                  // empty: the effective user id is 0

  std::string tokenPath() const { return stateDir + "/helper.token"; }
  std::string pidPath() const { return stateDir + "/helper.pid"; }
  std::string logPath() const { return logDir + "/helper.log"; }
  std::string unitPath() const { return unitDir + "/" + unitName; }
};

// The unit file for systemd.
std::string helperUnit(const LinuxPaths& p, const std::string& exe, const std::string& addr);

// The script run as root; `systemd` chooses between the unit and the detached helper.
std::string linuxInstallScript(const LinuxPaths& p, bool systemd, const std::string& exe,
                               const std::string& addr, const std::string& token);

// Writes the script to "qv-install-*.sh", runs it (through pkexec unless root) and removes it. A
// dismissed prompt (pkexec's exit status 126) or a failing script gives "install daemon: %v (%s)".
base::Status installDaemonLinux(const LinuxPaths& p, const std::string& exe,
                                const std::string& addr, const std::string& token);

}  // namespace elevate
