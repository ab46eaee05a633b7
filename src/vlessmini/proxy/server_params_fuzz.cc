// Arbitrary texts as the server fields of a connect record: the host through the IP literal
// parser (compared with the C library's inet_pton), the user id, the public key and the short id
// through the hex, UUID and URL-safe Base64 decoders and parseServerParams. What decodes must
// encode back to the same value.
//
// Input: the host, the uuid, the public key and the short id, separated by NUL bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/ip_literal.h"
#include "vlessmini/codec/base64url.h"
#include "vlessmini/proxy/server_params.h"
#include "vlessmini/proxy/vless.h"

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
  auto b = base::hexDecode(text);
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

// The same verdict and bytes as inet_pton: dotted IPv4 when there is no colon, else IPv6, an
// IPv4-mapped one given as IPv4.
void checkHost(std::string_view host) {
  const std::string text(host);
  auto lit = base::parseIPLiteral(host);
  uint8_t want[16];
  const bool v6 = host.find(':') != std::string_view::npos;
  const bool ok = inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), want) == 1;
  if (lit.has_value() != ok) __builtin_trap();
  if (!ok) return;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool mapped = v6 && std::equal(kMapped, kMapped + 12, want);
  if (lit->v4 != (!v6 || mapped)) __builtin_trap();
  const uint8_t* bytes = mapped ? want + 12 : want;
  if (!std::equal(bytes, bytes + (lit->v4 ? 4 : 16), lit->bytes.begin())) __builtin_trap();
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

void checkBase64(std::string_view text) {
  auto a = base64URLDecode(text);
  if (a && a->size() > text.size() * 3 / 4) __builtin_trap();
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
  std::string_view host, uuid, key, shortID;
  for (std::string_view* f : {&host, &uuid, &key}) {
    const size_t nul = in.find('\0');
    if (nul == std::string_view::npos) return 0;
    *f = in.substr(0, nul);
    in.remove_prefix(nul + 1);
  }
  shortID = in;
  checkHost(host);
  for (std::string_view f : {uuid, key, shortID}) checkHex(f);
  checkUUID(uuid);
  checkBase64(key);

  auto cfg = parseServerParams(std::string(host), 443, uuid, key, shortID, "www.example.com");
  if (!cfg) return 0;
  auto id = parseUUID(uuid);
  auto pub = base64URLDecode(key);
  if (!id || cfg->uuid != *id) __builtin_trap();
  if (!pub || pub->size() != cfg->publicKey.size() ||
      !std::equal(pub->begin(), pub->end(), cfg->publicKey.begin())) {
    __builtin_trap();
  }
  // The short id fills the leading bytes; the rest stays zero.
  const std::string sid = lowerHex(cfg->shortID);
  const std::string_view given = trimmed(shortID);
  if (given.empty() || given.size() > sid.size() || sid.substr(0, given.size()) != lower(given) ||
      sid.find_first_not_of('0', given.size()) != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
