#include "vlessmini/proxy/server_params.h"

#include <algorithm>

#include "base/format.h"
#include "vlessmini/codec/hex.h"

namespace vlessmini {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

base::Error illegalAt(size_t i) { return base::Error(base::cat("illegal base64 data at input byte ", i)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Result<base::Bytes> base64URLDecode(std::string_view text) {
  base::Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = sextet(text[i]);
    if (v < 0) return illegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A lone character in the last group carries fewer than 8 bits.
  if (text.size() % 4 == 1) return illegalAt(text.size() - 1);
  return out;
}

std::string base64URLEncode(base::ByteView data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

base::Result<vlessConfig> parseServerParams(const std::string& host, int port, std::string_view uuid,
                                            std::string_view publicKey, std::string_view shortID,
                                            const std::string& serverName) {
  vlessConfig cfg;
  cfg.host = host;
  cfg.port = port;
  cfg.serverName = serverName;
  auto id = parseUUID(uuid);
  if (!id) return base::Error(base::cat("invalid uuid: ", id.error().message()));
  cfg.uuid = *id;
  auto key = base64URLDecode(publicKey);
  if (!key) return base::Error(base::cat("invalid publicKey: ", key.error().message()));
  if (key->size() != cfg.publicKey.size()) return base::Error("publicKey must be 32 bytes");
  std::copy(key->begin(), key->end(), cfg.publicKey.begin());
  while (!shortID.empty() && isSpace(shortID.front())) shortID.remove_prefix(1);
  while (!shortID.empty() && isSpace(shortID.back())) shortID.remove_suffix(1);
  auto sid = hexDecode(shortID);
  if (!sid) return base::Error(base::cat("invalid shortID: ", sid.error().message()));
  if (sid->empty()) return base::Error("invalid shortID: <nil>");
  if (sid->size() > cfg.shortID.size()) return base::Error("invalid shortID: longer than 8 bytes");
  std::copy(sid->begin(), sid->end(), cfg.shortID.begin());
  return cfg;
}

}  // namespace vlessmini
