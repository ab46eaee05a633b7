#include "vlessmini/proxy/server_params.h"

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"
#include "vlessmini/codec/base64url.h"

namespace vlessmini {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Result<VlessConfig> parseServerParams(const std::string& host, int port, std::string_view uuid,
                                            std::string_view publicKey, std::string_view shortID,
                                            const std::string& serverName) {
  VlessConfig cfg;
  cfg.host = host;
  cfg.port = port;
  cfg.serverName = serverName;

  auto id = parseUUID(uuid);
  if (!id) return base::Error::WrapText("invalid uuid", id.error());
  cfg.uuid = *id;

  auto key = base64URLDecode(publicKey);
  if (!key) return base::Error::WrapText("invalid publicKey", key.error());
  if (key->size() != cfg.publicKey.size()) return base::Error("publicKey must be 32 bytes");
  std::copy(key->begin(), key->end(), cfg.publicKey.begin());

  while (!shortID.empty() && isSpace(shortID.front())) shortID.remove_prefix(1);
  while (!shortID.empty() && isSpace(shortID.back())) shortID.remove_suffix(1);
  // Eight bytes hold at most 16 digits; a longer id cannot be the server's, whatever its digits.
  if (shortID.size() > 2 * cfg.shortID.size()) {
    return base::Error(
        base::cat("invalid shortID: more than ", 2 * cfg.shortID.size(), " hex digits"));
  }
  auto sid = base::hexDecode(shortID);
  if (!sid) return base::Error::WrapText("invalid shortID", sid.error());
  if (sid->empty()) return base::Error("invalid shortID: " + base::errText(std::nullopt));
  std::copy(sid->begin(), sid->end(), cfg.shortID.begin());
  return cfg;
}

}  // namespace vlessmini
