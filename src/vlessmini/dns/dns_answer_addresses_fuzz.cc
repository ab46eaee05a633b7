// Arbitrary answers into the reader of their A records.
#include <cstddef>
#include <cstdint>

#include "vlessmini/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = vlessmini::dnsAnswerAddresses(base::ByteView(data, size));
  // Each record takes at least 16 bytes of the message (a pointer name, the fixed part, 4 bytes).
  if (records.size() * 16 > size) __builtin_trap();
  return 0;
}
