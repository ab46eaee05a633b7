#pragma once

#include <string>

#include "base/result.h"

namespace base {

// 24 bytes from the system's secure random source as 48 lower-case hexadecimal characters.
Result<std::string> randToken();

}  // namespace base
