// The owners in `lsof -F` output, as the GUI reads it before trusting a helper's port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/peer_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owners = ipc::parseLsofOwners(std::string_view(reinterpret_cast<const char*>(data), size));
  if (owners) {
    // Never more owners than lines.
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    if (owners->size() > lines) __builtin_trap();
  }
  return 0;
}
