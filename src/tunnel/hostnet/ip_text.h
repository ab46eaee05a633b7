// IP address texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// The canonical text of an IPv4 or IPv6 literal (an IPv4-mapped IPv6 address in dotted form),
// or none when the text is not an address.
std::optional<std::string> canonicalIP(std::string_view text);

// True when the text is an address with a 4-byte form: dotted IPv4, or IPv4-mapped IPv6.
bool isIPv4(std::string_view text);

// A dotted IPv4 address as a number in host order (10.0.0.1 -> 0x0a000001); none otherwise.
std::optional<uint32_t> ipv4Value(std::string_view text);

}  // namespace tunnel
