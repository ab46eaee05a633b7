// Output of `ip route show` as the helper reads it: every next hop it finds names a device, and
// its texts are pieces of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/net_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const tunnel::Hop& h : tunnel::parseRoutes(text)) {
    if (h.dev.empty()) __builtin_trap();
    for (const std::string* f : {&h.dest, &h.via, &h.dev}) {
      if (!f->empty() && text.find(*f) == std::string_view::npos) __builtin_trap();
    }
    (void)tunnel::isVPNInterface(h.dev);
  }
  return 0;
}
