#include "app/run_modes.h"

#include "base/log.h"

namespace app {

// Neither mode is part of this build yet: the helper arrives with the tunnel, the GUI with the
// shell. Until then each says so and fails rather than pretending to run.
int runHelper(const std::string&, const std::string&, int64_t, bool) {
  base::logLine("helper: helper mode is not available in this build");
  return 1;
}

int runGUI() {
  base::logLine("gui: GUI mode is not available in this build");
  return 1;
}

}  // namespace app
