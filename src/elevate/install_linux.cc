/*
 * Binds the common InstallDaemon entry point to the Linux installer, using default-constructed
 * LinuxPaths.
 */
#include "elevate/elevate.h"
#include "elevate/elevate_linux.h"

namespace elevate {

base::Status InstallDaemon(const std::string& exe, const std::string& addr,
                           const std::string& token) {
  return installDaemonLinux(LinuxPaths{}, exe, addr, token);
}

}  // namespace elevate
