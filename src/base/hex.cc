#include "base/hex.h"

#include <cstdio>

namespace base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidByte(char c) {
  auto b = static_cast<unsigned char>(c);
  char text[40];
  if (b >= 0x20 && b < 0x7f) {
    std::snprintf(text, sizeof text, "hex: invalid byte: U+%04X '%c'", b, b);
  } else {
    std::snprintf(text, sizeof text, "hex: invalid byte: U+%04X", b);
  }
  return Error(text);
}

constexpr char kDigits[] = "0123456789abcdef";

template <class Byte>
std::string encode(const Byte* data, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

}  // namespace

std::string hexEncode(ByteView bytes) { return encode(bytes.data(), bytes.size()); }
std::string hexEncode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }

Result<Bytes> hexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    if (hi < 0) return invalidByte(text[i]);
    int lo = hexValue(text[i + 1]);
    if (lo < 0) return invalidByte(text[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (hexValue(text[i]) < 0) return invalidByte(text[i]);
    return Error("hex: odd length");
  }
  return out;
}

}  // namespace base
