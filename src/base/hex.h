// Hexadecimal text: bytes to lower-case digit pairs and back.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

// Two lower-case digits per byte.
std::string hexEncode(ByteView bytes);
std::string hexEncode(std::string_view bytes);

// Decodes pairs of hex digits (either case). Errors: "hex: invalid byte: U+0067 'g'" for the
// first character that is not a hex digit, "hex: odd length" when one digit is left over.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace base
