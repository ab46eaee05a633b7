// What a flow asks its dialer for: a TCP stream or a UDP exchange. The values are those of the
// VLESS request's command byte, so the server dial writes them into the request unchanged.
#pragma once

#include <cstdint>

namespace vlessmini {

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;

}  // namespace vlessmini
