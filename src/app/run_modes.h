// The two run modes. Each returns the process's exit status when its run has ended.
#pragma once

#include <cstdint>
#include <string>

#include "app/cmdline.h"

namespace app {

// Helper mode from the parsed command line: settles the token (-token, -token-file or the
// environment), then runs runHelper. A token that cannot be had ends with status 1.
int runHelperMode(const Options& o);

int runHelper(const std::string& addr, const std::string& token, int64_t guiPid, bool daemon);
// GUI mode; built into the GUI module, which the executable loads (gui_module.h). `hidden`: the
// tray only, the window on demand.
int runGUI(bool hidden);

}  // namespace app
