/*
 * Computes the network of an address with the socket library's own parser and formatter, masking
 * the bytes in between.
 */
#include <arpa/inet.h>

#include <cstring>

#include "tunnel/hostnet/firewall.h"

namespace tunnel {

std::optional<std::string> networkOf(std::string_view address, int prefixLen) {
  std::string text(address);
  // Sized for IPv6; an IPv4 address fills the first four bytes, and the loop over bits / 8 touches
  // no others.
  unsigned char bytes[16];
  int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int bits = family == AF_INET ? 32 : 128;
  if (prefixLen < 0 || prefixLen > bits) return std::nullopt;
  if (::inet_pton(family, text.c_str(), bytes) != 1) return std::nullopt;
  for (int i = 0; i < bits / 8; ++i) {
    int keep = prefixLen - i * 8;
    if (keep >= 8) continue;
    // The cast drops the bits shifted above the byte: with keep 4, 0xff << 4 is 0xff0 and the mask
    // is 0xf0.
    bytes[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
  }
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out) + "/" + std::to_string(prefixLen);
}

}  // namespace tunnel
