#include "vlessmini/proxy/server_params.h"

#include <algorithm>

#include "base/format.h"
#include "vlessmini/codec/base64url.h"
#include "vlessmini/codec/hex.h"

namespace vlessmini {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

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
