#include "base/format.h"

#include <cstdio>

namespace base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Characters printed as escapes although they are valid: C1 controls, the soft hyphen, the line
// and paragraph separators, byte-order mark and the other format characters commonly used to hide
// text.
bool printable(char32_t r) {
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

void appendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

// Appends a number with trailing zeros of its fraction removed: v / 10^prec.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(r));
    } else if (!printable(r)) {
      appendHex(out, r > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  // The magnitude as unsigned, so the most negative value does not overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u == 0) return "0s";
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFrac(out, u, 3);
      out += "µs";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secNs = u % 60000000000ULL;  // seconds part with its fraction, in ns
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  appendFrac(out, secNs, 9);
  out += "s";
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace base
