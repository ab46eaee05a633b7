// Arbitrary text through the address-literal parser, checked against the C library's
// inet_pton/inet_ntop: the same texts are addresses, with the same bytes, and the standard text
// is the library's.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/ip_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto ip = base::parseIPLiteral(text);

  unsigned char buf[16];
  const bool hasNul = text.find('\0') != std::string::npos;
  const bool libc4 = !hasNul && inet_pton(AF_INET, text.c_str(), buf) == 1;
  const bool libc6 = !hasNul && !libc4 && inet_pton(AF_INET6, text.c_str(), buf) == 1;
  if (ip.has_value() != (libc4 || libc6)) __builtin_trap();
  if (!ip) return 0;

  char want[INET6_ADDRSTRLEN];
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (libc4 || std::memcmp(buf, kMapped, sizeof kMapped) == 0) {
    if (!ip->v4 || std::memcmp(ip->bytes.data(), libc4 ? buf : buf + 12, 4) != 0) __builtin_trap();
    if (inet_ntop(AF_INET, libc4 ? buf : buf + 12, want, sizeof want) == nullptr) __builtin_trap();
  } else {
    if (ip->v4 || std::memcmp(ip->bytes.data(), buf, 16) != 0) __builtin_trap();
    if (inet_ntop(AF_INET6, buf, want, sizeof want) == nullptr) __builtin_trap();
  }
  if (base::formatIP(*ip) != want) __builtin_trap();
  return 0;
}
