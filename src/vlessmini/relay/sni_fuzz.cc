// Arbitrary first bytes of a connection into the server-name reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlessmini/relay/sni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  std::string name = vlessmini::parseTLSSNI(in);
  if (name.size() > size) __builtin_trap();
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  // Fewer bytes can only hide the name, never show another one.
  std::string shorter = vlessmini::parseTLSSNI(in.first(size / 2));
  if (!shorter.empty() && shorter != name) __builtin_trap();
  return 0;
}
