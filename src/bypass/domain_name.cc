#include "bypass/domain_name.h"

#include <cstdint>
#include <optional>

#include "base/format.h"

namespace bypass {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

// One code point from UTF-8 at `i` (advanced past it), or none for a malformed, overlong or
// surrogate sequence.
bool nextCodePoint(std::string_view s, size_t& i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  } else if ((b0 & 0xe0) == 0xc0) {
    extra = 1;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return false;
  }
  if (i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  i += 1 + extra;
  out = cp;
  return true;
}

// Simple lower-casing of the scripts domain names are written in (Latin, Greek, Cyrillic);
// other code points stay as they are.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xc0 && c <= 0xde && c != 0xd7)) return c + 32;
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14a && c <= 0x177)) && c % 2 == 0) return c + 1;
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) && c % 2 == 1) return c + 1;
  if (c == 0x178) return 0xff;
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  return c;
}

bool isDot(char32_t c) { return c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61; }

char punyDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Checks one finished ASCII label.
std::optional<std::string> labelFault(std::string_view label) {
  if (label.empty()) return "empty label";
  if (label.size() > kMaxLabel) return base::cat("label ", base::quote(label), " is longer than 63 characters");
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return base::cat("label ", base::quote(label), " has a character other than letters, digits, '-' and '_'");
  }
  if (label.front() == '-' || label.back() == '-') {
    return base::cat("label ", base::quote(label), " starts or ends with '-'");
  }
  return std::nullopt;
}

}  // namespace

std::string punycodeEncode(const std::u32string& label) {
  constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26;
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  auto basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < label.size()) {
    char32_t m = 0x10ffff + 1;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
        if (q < t) break;
        out += punyDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += punyDigit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

base::Result<std::string> normalizeDomain(std::string_view entry) {
  if (entry.empty()) return base::Error("empty name");
  // A name is at most 253 characters; a label of UTF-8 at most four bytes per character before
  // its conversion. Longer text is refused before any work on it.
  if (entry.size() > 4 * kMaxName) return base::Error("name is longer than 253 characters");
  std::string_view s = entry;
  if (s.starts_with("*.")) {
    s.remove_prefix(2);
  } else if (s.starts_with(".")) {
    s.remove_prefix(1);
  }
  if (s.ends_with(".")) s.remove_suffix(1);
  if (s.empty()) return base::Error("empty name");

  std::string out;
  std::u32string label;
  bool wide = false;  // the label has a code point outside ASCII
  auto endLabel = [&]() -> std::optional<std::string> {
    std::string ascii;
    if (wide) {
      ascii = "xn--" + punycodeEncode(label);
    } else {
      for (char32_t c : label) ascii += static_cast<char>(c);
      if (ascii.size() >= 4 && ascii[2] == '-' && ascii[3] == '-' && !ascii.starts_with("xn")) {
        return base::cat("label ", base::quote(ascii), " has '--' in the third and fourth places");
      }
    }
    if (auto fault = labelFault(ascii)) return fault;
    if (!out.empty()) out += '.';
    out += ascii;
    label.clear();
    wide = false;
    return std::nullopt;
  };
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    if (!nextCodePoint(s, i, c)) return base::Error("not valid UTF-8");
    if (isDot(c)) {
      if (auto fault = endLabel()) return base::Error(*fault);
      continue;
    }
    if (c < 0x80) {
      label += lower(c);
      continue;
    }
    if (c <= 0xa0 || c == 0xad || (c >= 0x2000 && c <= 0x206f) || c == 0xfeff || c == 0x3000) {
      return base::Error("has a space, control or formatting character");
    }
    label += lower(c);
    wide = true;
  }
  if (auto fault = endLabel()) return base::Error(*fault);
  if (out.size() > kMaxName) return base::Error("name is longer than 253 characters");
  return out;
}

}  // namespace bypass
