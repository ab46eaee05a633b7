#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "app/exe_path.h"

namespace app {

base::Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::Error("cannot find executable path");
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  if (buf.empty()) return base::Error("cannot find executable path");
  std::filesystem::path p(buf);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Error("cannot find executable path: " + ec.message());
    p = cwd / p;
  }
  return p.lexically_normal().string();
}

}  // namespace app
