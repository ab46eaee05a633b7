#include "vlessmini/dns/dns_upstream.h"

#include <algorithm>

#include "base/ip_literal.h"

namespace vlessmini {

bool isLocalScopeIPv4(const std::string& address) {
  auto b = base::parseIPv4(address);
  if (!b) return false;
  const uint8_t a0 = (*b)[0], a1 = (*b)[1];
  return a0 == 10 || (a0 == 172 && (a1 & 0xf0) == 16) || (a0 == 192 && a1 == 168) ||
         (a0 == 169 && a1 == 254) || (a0 == 100 && (a1 & 0xc0) == 64);
}

std::string dnsUpstreamFor(const std::string& addressed,
                           const std::vector<std::string>& sessionServers) {
  if (sessionServers.empty() || !isLocalScopeIPv4(addressed)) return addressed;
  if (std::find(sessionServers.begin(), sessionServers.end(), addressed) != sessionServers.end()) {
    return addressed;
  }
  return sessionServers.front();
}

}  // namespace vlessmini
