#include <cstdlib>
#include <filesystem>

#include "tunnel/session/journal.h"

namespace tunnel {

std::string defaultStateDir() {
  const char* dir = std::getenv("QUORVANTIS_STATE_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/var/lib/quorvantis";
}

std::string networkWorld() {
  // "net:[4026531840]": the same text for every process of one network namespace.
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  return ec ? std::string() : link.string();
}

}  // namespace tunnel
