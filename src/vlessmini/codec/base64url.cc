#include "vlessmini/codec/base64url.h"

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vlessmini {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

base::Error illegalAt(size_t pos) {
  return base::Error("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

base::Result<base::Bytes> base64URLDecode(std::string_view text) {
  base::Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;       // 6-bit groups in acc
  size_t lastPos = 0;  // input position of the last group taken
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const int v = value(c);
    if (v < 0) return illegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    lastPos = i;
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  switch (have) {
    case 1:  // six bits cannot make a byte
      return illegalAt(lastPos);
    case 2:
      out.push_back(static_cast<uint8_t>(acc >> 4));
      break;
    case 3:
      out.push_back(static_cast<uint8_t>(acc >> 10));
      out.push_back(static_cast<uint8_t>(acc >> 2));
      break;
    default:
      break;
  }
  return out;
}

std::string base64URLEncode(base::ByteView data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace vlessmini
