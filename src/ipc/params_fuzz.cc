// The connect record as it arrives in a request body: the decoder, the address check, and the
// encoder, which must give back a record the decoder reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "ipc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = ipc::decodeParams(text);
  if (!p.ok()) return 0;
  (void)ipc::checkDnsLiterals(p->dns);
  std::string again;
  try {
    again = base::dumpCompact(ipc::toJson(*p));
  } catch (const base::Json::exception&) {
    return 0;  // a text that is not UTF-8 cannot be written back as JSON
  }
  auto q = ipc::decodeParams(again);
  if (!q.ok() || !(*q == *p)) __builtin_trap();
  return 0;
}
