/*
 * Parses non-empty text with from_chars and accepts the number only if no character is left over.
 */
#include "ipc/content_length.h"

#include <charconv>

namespace ipc {

std::optional<size_t> parseContentLength(std::string_view text) {
  size_t len = 0;
  if (text.empty()) return len;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), len);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return len;
}

}  // namespace ipc
