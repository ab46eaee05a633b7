#include <unistd.h>

#include <cerrno>

#include "app/exe_path.h"
#include "base/format.h"
#include "base/sys_error.h"

namespace app {

base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::sysError("readlink /proc/self/exe", errno);
  if (n == 0) return base::Error("cannot find executable path");
  if (static_cast<size_t>(n) == buf.size()) return base::Error("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace app
