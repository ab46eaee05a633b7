/*
 * Parses address texts with inet_pton, trying IPv4 before IPv6, and prints them back with
 * inet_ntop, so different spellings of one address give the same text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "tunnel/hostnet/ip_text.h"

namespace tunnel {
namespace {

// A mapped address is ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
bool isMapped(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

std::optional<std::string> canonicalIP(std::string_view text) {
  std::string s(text);
  if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (isMapped(v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      if (inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
      return std::string(out);
    }
    if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  return std::nullopt;
}

bool isIPv4(std::string_view text) {
  std::string s(text);
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  return inet_pton(AF_INET6, s.c_str(), &v6) == 1 && isMapped(v6);
}

std::optional<uint32_t> ipv4Value(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET, s.c_str(), &v4) != 1) {
    return std::nullopt;
  }
  return ntohl(v4.s_addr);
}

}  // namespace tunnel
