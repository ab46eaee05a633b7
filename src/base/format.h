// Text forms of the message placeholders: %q, %v of durations, lists and truth values, and a
// small concatenation helper for building messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// %q: the text in double quotes with Go-style escapes (\n, \t, \", \\, \xNN for control and
// invalid UTF-8 bytes, \uNNNN for other non-printable characters); printable UTF-8 stays as is.
std::string quote(std::string_view s);

// %v of a duration: units largest first ("1h2m3s", "1m30s", "10s", "1.5s", "250ms", "1.2µs",
// "0s").
std::string formatDuration(std::chrono::nanoseconds d);

// %v of a list: the elements in square brackets separated by blanks ("[1.1.1.1 8.8.8.8]").
std::string formatList(const std::vector<std::string>& items);

// %v of a truth value.
inline std::string formatBool(bool b) { return b ? "true" : "false"; }

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(formatBool(b)); }
template <class T>
  requires std::is_integral_v<T>
void append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace detail

// Concatenates texts, characters, truth values (true/false) and integers (decimal).
template <class... A>
std::string cat(const A&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace base
