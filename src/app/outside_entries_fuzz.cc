// Feeds arbitrary texts through the desktop entry reader and the variant writer: an entry that
// reads as an app always gets a variant, the variant is an entry of ours (never offered as an app
// itself) with its launcher in front, and every line of it is its header or a key and a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/outside_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto app = app::desktopAppOf(text, "x.desktop");
  auto variant = app::outsideVariant(text, "/opt/q/quorvantis");
  if (app.has_value() != static_cast<bool>(variant)) std::abort();
  if (!variant) return 0;
  if (app::desktopAppOf(*variant, "y.desktop")) std::abort();
  if (variant->find("\nExec=/opt/q/quorvantis --outside -- ") == std::string::npos) std::abort();
  std::string_view rest(*variant);
  bool first = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (first ? line != "[Desktop Entry]" : line.find('=') == std::string_view::npos) std::abort();
    first = false;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return 0;
}
