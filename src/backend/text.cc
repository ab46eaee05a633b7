#include "backend/text.h"

#include <cstdint>

namespace backend {
namespace {

// Length of the white-space character starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  uint32_t cp = 0;
  if ((c & 0xF0) == 0xE0 && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
    cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  }
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the white-space character ending just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s.substr(begin, end - begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace backend

