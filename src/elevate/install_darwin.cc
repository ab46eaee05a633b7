/*
 * Binds the common InstallDaemon entry point to the macOS installer, using default-constructed
 * DarwinPaths.
 */
#include "elevate/elevate.h"
#include "elevate/elevate_darwin.h"

namespace elevate {

base::Status InstallDaemon(const std::string& exe, const std::string& addr,
                           const std::string& token) {
  return installDaemonDarwin(DarwinPaths{}, exe, addr, token);
}

}  // namespace elevate
