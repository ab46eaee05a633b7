#include <cstdlib>

#include "tunnel/session/journal.h"

namespace tunnel {

std::string defaultStateDir() {
  const char* dir = std::getenv("QUORVANTIS_STATE_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/Library/Application Support/Quorvantis";
}

// macOS has one network stack for the whole machine.
std::string networkWorld() { return ""; }

}  // namespace tunnel
