// IP address literals in text: dotted-quad IPv4 and the RFC 4291 text forms of IPv6 (with "::"
// and a trailing dotted quad). Zones ("%eth0"), blanks, names and IPv4 forms other than four
// decimal parts without leading zeros are not literals. These are the only forms accepted where
// an address ends up on the wire, in a system tool's arguments or in a bind call. Pure text work:
// no OS headers, the same answers on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text);
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);

struct IpLiteral {
  bool v4 = false;  // an IPv4 address, whether written as such or IPv4-mapped (::ffff:a.b.c.d)
  std::array<uint8_t, 16> bytes{};  // the 4 IPv4 bytes first when v4
};

std::optional<IpLiteral> parseIPLiteral(std::string_view text);

// The standard text of an address: dotted IPv4; IPv6 in lower case with the longest run of two
// or more zero groups (the first of equal ones) written "::", as the C library's inet_ntop
// writes it.
std::string formatIP(const IpLiteral& ip);

// The standard text of a literal (an IPv4-mapped IPv6 address in dotted form), or none when the
// text is not an address.
std::optional<std::string> canonicalIP(std::string_view text);

// True when the text is an address with a 4-byte form: dotted IPv4, or IPv4-mapped IPv6.
bool isIPv4(std::string_view text);

// A dotted IPv4 address as a number in host order (10.0.0.1 -> 0x0a000001); none otherwise
// (an IPv4-mapped IPv6 text included).
std::optional<uint32_t> ipv4Value(std::string_view text);

}  // namespace base
