// The connect record's server texts turned into the dial's vlessConfig, with the engine's checks
// and messages; and the unpadded URL-safe Base64 that REALITY keys are written in.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "vlessmini/proxy/vless.h"

namespace vlessmini {

// URL-safe alphabet, no padding. A "=", a character of the standard alphabet or a length that
// cannot end a group fails with "illegal base64 data at input byte N".
base::Result<base::Bytes> base64URLDecode(std::string_view text);
std::string base64URLEncode(base::ByteView data);

// Errors: "invalid uuid: %v", "invalid publicKey: %v", "publicKey must be 32 bytes",
// "invalid shortID: %v". Host, port and server name are taken as given.
base::Result<vlessConfig> parseServerParams(const std::string& host, int port, std::string_view uuid,
                                            std::string_view publicKey, std::string_view shortID,
                                            const std::string& serverName);

}  // namespace vlessmini
