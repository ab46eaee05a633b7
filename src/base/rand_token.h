#pragma once

#include <string>

#include "base/result.h"

namespace base {

// 24 bytes from the system's secure random source as 48 lower-case hexadecimal characters.
Result<std::string> randToken();

// The bytes as lower-case hexadecimal, high nibble first.
std::string hexLower(const unsigned char* data, size_t n);

}  // namespace base
