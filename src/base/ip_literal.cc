#include "base/ip_literal.h"

#include <algorithm>
#include <cstdio>

namespace base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i])) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    // A leading zero could be read as octal by other parsers; refusing it keeps the meaning plain.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // where "::" stands, in bytes
  size_t i = 0;
  size_t n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  while (n < 16) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 4 && hexValue(s[i]) >= 0) {
      v = v * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // A dotted quad may only end the address and fill its last 32 bits.
      if ((ellipsis < 0 && n != 12) || n + 4 > 16) return std::nullopt;
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<ptrdiff_t>(n));
      n += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && hexValue(s[i]) >= 0) return std::nullopt;  // more than 4 digits
    ip[n] = static_cast<uint8_t>(v >> 8);
    ip[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a lone trailing ':'
    }
  }
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t e = static_cast<size_t>(ellipsis);
    size_t gap = 16 - n;
    std::copy_backward(ip.begin() + static_cast<ptrdiff_t>(e),
                       ip.begin() + static_cast<ptrdiff_t>(n), ip.end());
    std::fill(ip.begin() + static_cast<ptrdiff_t>(e), ip.begin() + static_cast<ptrdiff_t>(e + gap),
              0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

std::optional<IpLiteral> parseIPLiteral(std::string_view text) {
  IpLiteral lit;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(text);
    if (!v4) return std::nullopt;
    lit.v4 = true;
    std::copy(v4->begin(), v4->end(), lit.bytes.begin());
    return lit;
  }
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6->begin())) {
    lit.v4 = true;
    std::copy(v6->begin() + 12, v6->end(), lit.bytes.begin());
    return lit;
  }
  lit.bytes = *v6;
  return lit;
}

std::string formatIP(const IpLiteral& ip) {
  char out[48];
  if (ip.v4) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip.bytes[0], ip.bytes[1], ip.bytes[2],
                  ip.bytes[3]);
    return out;
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones; a single zero group stays.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + bestLen) {
      if (i == best) text += ':';
      continue;
    }
    if (i != 0) text += ':';
    // Six zero groups (or five and ffff) before the last two: the dotted form of the old
    // IPv4-compatible and the mapped addresses.
    if (i == 6 && best == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
      std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip.bytes[12], ip.bytes[13], ip.bytes[14],
                    ip.bytes[15]);
      text += out;
      return text;
    }
    std::snprintf(out, sizeof out, "%x", words[i]);
    text += out;
  }
  if (best >= 0 && best + bestLen == 8) text += ':';
  return text;
}

std::optional<std::string> canonicalIP(std::string_view text) {
  auto ip = parseIPLiteral(text);
  if (!ip) return std::nullopt;
  return formatIP(*ip);
}

bool isIPv4(std::string_view text) {
  auto ip = parseIPLiteral(text);
  return ip && ip->v4;
}

std::optional<uint32_t> ipv4Value(std::string_view text) {
  auto b = parseIPv4(text);
  if (!b) return std::nullopt;
  return uint32_t{(*b)[0]} << 24 | uint32_t{(*b)[1]} << 16 | uint32_t{(*b)[2]} << 8 | (*b)[3];
}

}  // namespace base
