// Arbitrary first bytes of a connection into the HTTP Host reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlessmini/relay/bypass_route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string host = vlessmini::parseHTTPHost(in);
  if (host.size() > 253) __builtin_trap();
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  return 0;
}
