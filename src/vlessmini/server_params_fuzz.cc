// Arbitrary texts as the server parameters of a connect record: the user id, the public key and
// the short id through the hex, UUID and URL-safe Base64 decoders and parseServerParams. What
// decodes must encode back to the same value; the two Base64 decoders must agree wherever the
// text has no line breaks (only decodeBase64URL skips them).
//
// Input: the uuid, the public key and the short id, separated by NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vlessmini/base64url.h"
#include "vlessmini/hex.h"
#include "vlessmini/server_params.h"
#include "vlessmini/vless.h"

using namespace vlessmini;

namespace {

std::string lowerHex(base::ByteView b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

void checkHex(std::string_view text) {
  auto b = hexDecode(text);
  if (!b) {
    if (b.error().message().rfind("hex: ", 0) != 0) __builtin_trap();
    return;
  }
  if (lowerHex(*b) != lower(text)) __builtin_trap();
}

void checkUUID(std::string_view text) {
  auto id = parseUUID(text);
  if (!id) return;
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (lowerHex(*id) != lower(digits)) __builtin_trap();
}

void checkBase64(std::string_view text) {
  auto a = base64URLDecode(text);
  auto b = decodeBase64URL(text);
  if (a && a->size() > text.size() * 3 / 4) __builtin_trap();
  if (b && b->size() > text.size() * 3 / 4) __builtin_trap();
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    if (a.ok() != b.ok()) __builtin_trap();
    if (a && *a != *b) __builtin_trap();
    if (!a && a.error().message() != b.error().message()) __builtin_trap();
  }
  if (!a) return;
  // Encoding is canonical: it decodes to the same bytes and encodes to itself again.
  std::string enc = base64URLEncode(*a);
  if (enc.size() != (a->size() * 8 + 5) / 6) __builtin_trap();
  auto back = base64URLDecode(enc);
  if (!back || *back != *a || base64URLEncode(*back) != enc) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view field[3];
  for (int i = 0; i < 3; ++i) {
    size_t nul = i < 2 ? in.find('\0') : std::string_view::npos;
    field[i] = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  for (std::string_view f : field) checkHex(f);
  checkUUID(field[0]);
  checkBase64(field[1]);

  auto cfg = parseServerParams("203.0.113.7", 443, field[0], field[1], field[2], "www.example.com");
  if (!cfg) return 0;
  auto id = parseUUID(field[0]);
  auto key = base64URLDecode(field[1]);
  if (!id || cfg->uuid != *id) __builtin_trap();
  if (!key || key->size() != cfg->publicKey.size() ||
      !std::equal(key->begin(), key->end(), cfg->publicKey.begin())) {
    __builtin_trap();
  }
  // The short id fills the leading bytes; the rest stays zero.
  std::string sid = lowerHex(cfg->shortID);
  std::string_view given = field[2];
  while (!given.empty() &&
         std::string_view(" \t\n\r\v\f").find(given.front()) != std::string_view::npos)
    given.remove_prefix(1);
  while (!given.empty() &&
         std::string_view(" \t\n\r\v\f").find(given.back()) != std::string_view::npos)
    given.remove_suffix(1);
  if (given.empty() || given.size() > sid.size() || sid.substr(0, given.size()) != lower(given) ||
      sid.find_first_not_of('0', given.size()) != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
