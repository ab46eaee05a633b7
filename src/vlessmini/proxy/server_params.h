// The connect record's server texts turned into the dial's VlessConfig, with the engine's checks
// and messages. The keys' Base64 is codec/base64url.h, included here for the callers of both.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "vlessmini/codec/base64url.h"
#include "vlessmini/proxy/vless.h"

namespace vlessmini {

// Errors, checked in this order: "invalid uuid: %v", "invalid publicKey: %v", "publicKey must be
// 32 bytes", "invalid shortID: %v" (the decoder's text; "<nil>" for an empty id, "more than 16
// hex digits" for one too long for the 8-byte field). Host, port and server name are taken as
// given. The helper's door checks a connect record through this (ipc/params_check.h) and
// Engine::Start decodes one with it, so these are the helper's messages.
base::Result<VlessConfig> parseServerParams(const std::string& host, int port, std::string_view uuid,
                                            std::string_view publicKey, std::string_view shortID,
                                            const std::string& serverName);

}  // namespace vlessmini
