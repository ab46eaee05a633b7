// Arbitrary bytes as a read of the macOS routing socket: the reading never goes past the bytes it
// was given, ends, and gives at most one message per 4 bytes (the smallest length it accepts).
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/hostnet/route_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto messages = tunnel::parseRouteMessages(std::span<const uint8_t>(data, size));
  if (messages.size() > size / 4) __builtin_trap();
  (void)tunnel::movesDefaultRoute(messages);
  return 0;
}
