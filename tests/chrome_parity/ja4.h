// The JA4 TLS client fingerprint, as FoxIO publishes it: "t" (TCP), the TLS version (the highest
// supported_versions entry, else the legacy version), "d" with an SNI or "i" without, the counts
// of cipher suites and extensions, the first and last character of the first ALPN value; then
// truncated SHA-256 (12 hex digits) of the sorted cipher suites, and of the sorted extensions
// without SNI and ALPN followed by the signature algorithms in their order. GREASE values are left
// out everywhere, signature algorithms included.
#pragma once

#include <string>

#include "hello_view.h"

namespace chrome_parity {

struct Ja4 {
  std::string fingerprint;  // JA4
  std::string raw;          // JA4_r: the same with the lists written out instead of hashed
};

base::Result<Ja4> ja4(const HelloView& hello);

}  // namespace chrome_parity
