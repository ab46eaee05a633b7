// The connect record's server texts turned into the dial's vlessConfig, with the engine's checks
// and messages. The keys' Base64 is codec/base64url.h, included here for the callers of both.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "vlessmini/codec/base64url.h"
#include "vlessmini/proxy/vless.h"

namespace vlessmini {

// Errors: "invalid uuid: %v", "invalid publicKey: %v", "publicKey must be 32 bytes",
// "invalid shortID: %v". Host, port and server name are taken as given.
base::Result<vlessConfig> parseServerParams(const std::string& host, int port, std::string_view uuid,
                                            std::string_view publicKey, std::string_view shortID,
                                            const std::string& serverName);

}  // namespace vlessmini
