// Arbitrary answers into the reader of their A records.
#include <cstddef>
#include <cstdint>

#include "vlessmini/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = vlessmini::dnsAnswerAddresses(base::ByteView(data, size));
  // Past the 12-byte header each record takes at least 15 bytes: the root name (one zero byte),
  // the 10-byte fixed part and its 4 address bytes.
  if (!records.empty() && 12 + records.size() * 15 > size) __builtin_trap();
  return 0;
}
