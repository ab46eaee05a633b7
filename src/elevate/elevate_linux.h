// The Linux installation. The root work is done by the installer entry install-helper, a
// root-owned file beside the helper executable the service runs, in a root-owned folder:
// /opt/quorvantis when the application came from the .deb, /usr/local/libexec/quorvantis for an
// application unpacked from the release archive (the executable the user runs is copied there at
// every installation). The administrator prompt (pkexec, unless the caller is root) runs that
// entry, which polkit describes with the application's own action. When the archive's entry is
// missing or differs from the text this executable carries, the prompt runs the carried text
// through bash instead, and the text installs itself as the entry first.
//
// With systemd running the helper becomes a sandboxed unit that is enabled, started and restarted
// whenever it ends; without systemd (containers, CI) it is started detached in a session of its
// own. The token reaches the entry on its standard input, never on a command line or in a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace elevate {

struct LinuxPaths {
  // Prefix of every system path below; empty for the machine itself (tests use a temporary
  // root and tell the installer through QV_INSTALL_ROOT).
  std::string root;
  std::string packagedDir = "/opt/quorvantis";
  std::string localDir = "/usr/local/libexec/quorvantis";
  std::function<bool()> isRoot;  // empty: the effective user id is 0

  std::string packagedEntry() const { return root + packagedDir + "/install-helper"; }
  std::string packagedExe() const { return root + packagedDir + "/quorvantis"; }
  std::string localEntry() const { return root + localDir + "/install-helper"; }
  std::string localExe() const { return root + localDir + "/quorvantis"; }
  std::string stateDir() const { return root + "/var/lib/quorvantis"; }
  std::string tokenPath() const { return stateDir() + "/helper.token"; }
  std::string pidPath() const { return stateDir() + "/helper.pid"; }
  std::string logPath() const { return root + "/var/log/quorvantis/helper.log"; }
  std::string unitPath() const { return root + "/etc/systemd/system/quorvantis-helper.service"; }
  std::string systemdRunDir() const { return root + "/run/systemd/system"; }
};

// The program and arguments the prompt runs for the executable `exe` (before the address and the
// token's source): the package's entry, the installed archive entry, or bash with the carried text.
std::vector<std::string> installerCommand(const LinuxPaths& p, const std::string& exe);

// Runs the installer (through pkexec unless root) with the token on its standard input.
// A dismissed prompt (pkexec's exit status 126) or a failing installer gives
// "install daemon: %v (%s)".
base::Status installDaemonLinux(const LinuxPaths& p, const std::string& exe,
                                const std::string& addr, const std::string& token);

}  // namespace elevate
