// Feeds arbitrary bytes through the strict and lenient decoders and the field reader.
#include <cstddef>
#include <cstdint>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = base::parseStrict(text);
  auto lenient = base::parseLenient(text);
  if (strict.ok() != lenient.has_value()) __builtin_trap();
  if (lenient) {
    std::string host;
    int port = 0;
    std::vector<std::string> dns;
    bool flag = false;
    base::FieldReader(*lenient, base::FieldReader::Mode::Strict)
        .field("host", host)
        .field("port", port)
        .field("dns", dns)
        .field("ad_block", flag);
    auto again = base::parseStrict(base::dumpCompact(*lenient));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
