// Arbitrary bytes as the first look at an inbound IP packet: nothing past the bytes is read, and
// what the peek reports agrees with the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "netstack/header_peek.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> packet(data, size);
  const netstack::HeaderPeek peek = netstack::peekHeader(packet);
  using Action = netstack::HeaderPeek::Action;
  if (!peek.hasAddresses) {
    check(peek.action == Action::kLeave);
    return 0;
  }
  check(size > 0 && peek.version == (data[0] >> 4));
  const size_t addressLength = peek.version == 4 ? 4 : 16;
  const size_t sourceAt = peek.version == 4 ? 12 : 8;
  const size_t destinationAt = peek.version == 4 ? 16 : 24;
  check(std::memcmp(peek.source.data(), data + sourceAt, addressLength) == 0);
  check(std::memcmp(peek.destination.data(), data + destinationAt, addressLength) == 0);
  for (size_t i = addressLength; i < 16; ++i)
    check(peek.source[i] == 0 && peek.destination[i] == 0);
  if (peek.action == Action::kTcpSyn) check(peek.synDataLength < size);
  if (peek.action != Action::kTcpSyn) check(peek.sequence == 0 && peek.synDataLength == 0);
  if (peek.action == Action::kLeave || peek.action == Action::kDrop) {
    check(peek.sourcePort == 0 && peek.destinationPort == 0);
  }
  return 0;
}
