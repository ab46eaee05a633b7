// The two run modes. Each returns the process's exit status when its run has ended.
#pragma once

#include <cstdint>
#include <string>

namespace app {

int runHelper(const std::string& addr, const std::string& token, int64_t guiPid, bool daemon);
int runGUI();

}  // namespace app
