#include "elevate/elevate.h"

#include "base/format.h"

namespace elevate {
namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Steps past the inserted text; otherwise the & inside a new "&amp;" would match again without
    // end.
    at += to.size();
  }
  return s;
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  // Ampersands go first, or "<" would end up as "&amp;lt;".
  std::string out = replaceAll(std::string(s), "&", "&amp;");
  out = replaceAll(out, "<", "&lt;");
  return replaceAll(out, ">", "&gt;");
}

std::string shellQuote(std::string_view s) {
  return base::cat("'", replaceAll(std::string(s), "'", "'\\''"), "'");
}

base::Status checkInstallValues(const std::string& exe, const std::string& addr,
                                const std::string& token) {
  auto hasControl = [](const std::string& s) {
    // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and count as control
    // characters.
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
  };
  if (hasControl(exe)) return base::Error("install daemon: control character in executable path");
  if (hasControl(addr)) return base::Error("install daemon: control character in helper address");
  if (hasControl(token)) return base::Error("install daemon: control character in token");
  return base::ok();
}

std::string appleQuote(std::string_view s) {
  std::string out = replaceAll(std::string(s), "\\", "\\\\");
  return base::cat("\"", replaceAll(out, "\"", "\\\""), "\"");
}

}  // namespace elevate
