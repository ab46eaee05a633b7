// Arbitrary bytes as the server's first certificate through the REALITY certificate check: it
// must refuse anything but the exact HMAC, without crashing or reading out of bounds.
#include <cstddef>
#include <cstdint>

#include "vlessmini/proxy/reality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlessmini::RealityVerifier v;
  for (size_t i = 0; i < v.authKey.size(); ++i) v.authKey[i] = static_cast<uint8_t>(i);
  std::vector<base::Bytes> certs;
  certs.emplace_back(data, data + size);
  auto st = v.verify(certs);
  if (st.ok() != v.verified) __builtin_trap();
  return 0;
}
