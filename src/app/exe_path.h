// Where the running executable is (exe_path_linux.cc, exe_path_darwin.cc).
#pragma once

#include <string>

#include "base/result.h"

namespace app {

// The absolute path of the running executable.
base::Result<std::string> executablePath();

}  // namespace app
