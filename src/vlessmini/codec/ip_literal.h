// IP address literals in text: dotted-quad IPv4 and the RFC 4291 text forms of IPv6 (with "::"
// and a trailing dotted quad). Zones ("%eth0") and IPv4 forms other than four decimal parts
// without leading zeros are not literals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vlessmini {

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text);
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);

struct IpLiteral {
  bool v4 = false;  // an IPv4 address, whether written as such or IPv4-mapped (::ffff:a.b.c.d)
  std::array<uint8_t, 16> bytes{};  // the 4 IPv4 bytes first when v4
};

std::optional<IpLiteral> parseIPLiteral(std::string_view text);

}  // namespace vlessmini
