// Unpadded base64 with the URL-safe alphabet (RFC 4648 section 5), which REALITY keys are written
// in: the one decoder of the connect record's public key, and the encoder of the tools that make
// keys.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace vlessmini {

// Decodes A-Z a-z 0-9 - _ without "=" padding; line breaks are skipped. Error: "illegal base64
// data at input byte N" at the first character that cannot stand where it is (a padding sign,
// a character of the standard alphabet, or a lone last character).
base::Result<base::Bytes> base64URLDecode(std::string_view text);
// The bytes in the same alphabet, without padding.
std::string base64URLEncode(base::ByteView data);

}  // namespace vlessmini
