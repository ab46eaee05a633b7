/*
 * Turns an address and a prefix length into the text of its network by parsing to bytes, clearing
 * the host bits and formatting again.
 */
#include <algorithm>
#include <string>

#include "base/ip_literal.h"
#include "tunnel/hostnet/firewall.h"

namespace tunnel {

std::optional<std::string> networkOf(std::string_view address, int prefixLen) {
  // The family is the text's: an IPv4-mapped IPv6 address stays an IPv6 network.
  base::IpLiteral ip;
  const bool v4 = address.find(':') == std::string_view::npos;
  const int bits = v4 ? 32 : 128;
  // Checked first because the masking below relies on it: a partly kept byte then has a shift of 1
  // to 7.
  if (prefixLen < 0 || prefixLen > bits) return std::nullopt;
  if (v4) {
    auto b = base::parseIPv4(address);
    if (!b) return std::nullopt;
    ip.v4 = true;
    std::copy(b->begin(), b->end(), ip.bytes.begin());
  } else {
    auto b = base::parseIPv6(address);
    if (!b) return std::nullopt;
    ip.bytes = *b;
  }
  for (int i = 0; i < bits / 8; ++i) {
    int keep = prefixLen - i * 8;
    if (keep >= 8) continue;
    ip.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return base::formatIP(ip) + "/" + std::to_string(prefixLen);
}

}  // namespace tunnel
