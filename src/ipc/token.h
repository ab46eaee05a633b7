// The shared token: its constant-time check and the places it may come from besides the command
// line.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ipc {

// The request header that carries the token.
inline constexpr const char* kTokenHeader = "X-Quorvantis-Token";

// True when `presented` equals `expected`. Both are hashed first and the digests compared in
// constant time, so neither the position of the first differing byte nor the token's length
// shows in the timing. An empty `expected` (a helper started without a token) or an empty
// `presented` never matches.
bool tokenMatches(std::string_view expected, std::string_view presented);

// The token from a file that only its owner can read: a regular file owned by this process's
// effective user with no permission bits for group or others. Surrounding white space (the final
// line feed of an editor or `echo`) is dropped; an empty token is refused.
base::Result<std::string> readTokenFile(const std::string& path);

}  // namespace ipc
