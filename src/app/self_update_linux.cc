// The update on Linux: the install folder from the signed archive.
#include <unistd.h>

#include <cerrno>

#include "app/self_update.h"
#include "app/update_linux.h"
#include "app/update_steps.h"
#include "base/format.h"
#include "base/sys_error.h"

namespace app {
namespace {

base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::sysError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) == buf.size()) {
    return base::Error("readlink /proc/self/exe: path too long");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

UpdateEnv defaultUpdateEnv() { return systemUpdateEnv(executablePath); }

base::Status selfUpdate(backend::Client& cp) { return selfUpdate(cp, defaultUpdateEnv()); }

base::Status selfUpdate(backend::Client& cp, const UpdateEnv& env) { return updateFolder(cp, env); }

}  // namespace app
