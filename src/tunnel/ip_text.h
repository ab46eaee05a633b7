// IP address texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// The canonical text of an IPv4 or IPv6 literal (an IPv4-mapped IPv6 address in dotted form),
// or none when the text is not an address.
std::optional<std::string> canonicalIP(std::string_view text);

// True when the text is an address with a 4-byte form: dotted IPv4, or IPv4-mapped IPv6.
bool isIPv4(std::string_view text);

}  // namespace tunnel
