// The length of a request's body from its Content-Length header, read before the body is.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ipc {

// The value of a Content-Length header: decimal digits only (no sign, no blanks, no second
// value), 0 when the header is absent (an empty text). Nothing for any other text, or a number
// too large for size_t.
std::optional<size_t> parseContentLength(std::string_view text);

}  // namespace ipc
