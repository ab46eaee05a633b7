#include "ja4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/format.h"

namespace chrome_parity {

namespace {

std::string join(const std::vector<uint16_t>& values) {
  std::string out;
  for (uint16_t v : values) {
    if (!out.empty()) out += ',';
    out += hex16(v);
  }
  return out;
}

std::vector<uint16_t> withoutGrease(std::vector<uint16_t> v) {
  std::erase_if(v, isGrease);
  return v;
}

// The first 12 hex digits of SHA-256; an empty list hashes to twelve zeros.
std::string hash12(const std::string& text) {
  if (text.empty()) return std::string(12, '0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

std::string twoDigits(size_t n) {
  n = std::min<size_t>(n, 99);
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02zu", n);
  return buf;
}

std::string versionCode(uint16_t v) {
  switch (v) {
    case 0x0304: return "13";
    case 0x0303: return "12";
    case 0x0302: return "11";
    case 0x0301: return "10";
    case 0x0300: return "s3";
    default: return "00";
  }
}

bool alnum(uint8_t c) { return std::isalnum(c) != 0 && c < 0x80; }

// First and last character of the first ALPN value; when either is not alphanumeric, the first
// hex digit of the first byte and the last hex digit of the last byte.
std::string alpnCode(const std::vector<std::string>& alpn) {
  if (alpn.empty() || alpn[0].empty()) return "00";
  auto first = static_cast<uint8_t>(alpn[0].front());
  auto last = static_cast<uint8_t>(alpn[0].back());
  if (alnum(first) && alnum(last)) return {static_cast<char>(first), static_cast<char>(last)};
  static const char* kDigits = "0123456789abcdef";
  return {kDigits[first >> 4], kDigits[last & 0xf]};
}

}  // namespace

base::Result<Ja4> ja4(const HelloView& hello) {
  auto versions = hello.supportedVersions();
  auto alpn = hello.alpn();
  auto sigalgs = hello.signatureAlgorithms();
  if (!versions) return versions.error();
  if (!alpn) return alpn.error();
  if (!sigalgs) return sigalgs.error();

  uint16_t version = hello.legacyVersion;
  auto offered = withoutGrease(*versions);
  if (!offered.empty()) version = *std::max_element(offered.begin(), offered.end());

  auto ciphers = withoutGrease(hello.cipherSuites);
  auto exts = withoutGrease(hello.extensionTypes());
  bool sni = std::find(exts.begin(), exts.end(), 0x0000) != exts.end();

  std::string a = base::cat("t", versionCode(version), sni ? "d" : "i", twoDigits(ciphers.size()),
                            twoDigits(exts.size()), alpnCode(*alpn));

  std::sort(ciphers.begin(), ciphers.end());
  std::string b = join(ciphers);

  std::erase_if(exts, [](uint16_t t) { return t == 0x0000 || t == 0x0010; });
  std::sort(exts.begin(), exts.end());
  std::string c = join(exts);
  auto algs = withoutGrease(*sigalgs);
  if (!algs.empty()) c = base::cat(c, "_", join(algs));

  Ja4 out;
  out.raw = a + "_" + b + "_" + c;
  out.fingerprint = a + "_" + hash12(b) + "_" + (exts.empty() ? std::string(12, '0') : hash12(c));
  return out;
}

}  // namespace chrome_parity
