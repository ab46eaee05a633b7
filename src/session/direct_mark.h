// The mark the engine's direct sockets carry (the flows the bypass rules send past the server),
// so that the kill switch can let exactly them out: the engine sets it on each such socket
// (Linux: SO_MARK), the firewall lets out what carries it. One constant for both sides.
#pragma once

#include <cstdint>

namespace session {

inline constexpr uint32_t kDirectSocketMark = 0x51560001;

}  // namespace session
