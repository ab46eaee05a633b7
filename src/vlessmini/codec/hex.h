// Hexadecimal text to bytes, for the user id and the short id of the server parameters.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace vlessmini {

// Decodes pairs of hex digits (either case). Errors: "hex: invalid byte: U+0067 'g'" for the
// first character that is not a hex digit, "hex: odd length" when one digit is left over.
base::Result<base::Bytes> hexDecode(std::string_view text);

}  // namespace vlessmini
