// Unpadded base64 with the URL-safe alphabet (RFC 4648 section 5), for the server's public key.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace vlessmini {

// Decodes A-Z a-z 0-9 - _ without "=" padding; line breaks are skipped. Error: "illegal base64
// data at input byte N" at the first character that cannot stand where it is (a padding sign,
// a character of the standard alphabet, or a lone last character).
base::Result<base::Bytes> decodeBase64URL(std::string_view text);

}  // namespace vlessmini
