// The update on macOS: the application bundle from the disk image.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/self_update.h"
#include "app/update_darwin.h"
#include "app/update_steps.h"
#include "base/format.h"
#include "base/sys_error.h"

namespace app {
namespace {

base::Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return base::Error("cannot find the running executable");
  }
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) {
    return base::sysError(base::cat("realpath ", raw.c_str()), errno);
  }
  return std::string(resolved);
}

}  // namespace

UpdateEnv defaultUpdateEnv() { return systemUpdateEnv(executablePath); }

base::Status selfUpdate(backend::Client& cp) { return selfUpdate(cp, defaultUpdateEnv()); }

base::Status selfUpdate(backend::Client& cp, const UpdateEnv& env) { return updateBundle(cp, env); }

}  // namespace app
