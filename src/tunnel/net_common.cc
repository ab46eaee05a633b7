#include "base/format.h"
#include "tunnel/ip_text.h"
#include "tunnel/net.h"

namespace tunnel {

base::Error takeOverOtherVPN(const std::string& ifName) {
  return base::Error(base::cat(
      "обнаружен другой активный VPN (", ifName,
      "). Откройте его приложение и нажмите «Отключить», затем нажмите «Повторить». Два VPN "
      "одновременно работать не могут"));
}

base::Result<std::vector<std::string>> resolveServerIPs(const std::string& host,
                                                        const Lookup& lookup) {
  if (auto ip = canonicalIP(host)) {
    // An IPv6 literal cannot be pinned to the IPv4 gateway nor reached outside the tunnel.
    if (!isIPv4(*ip)) return base::Error(base::cat("no IPv4 address for ", base::quote(host)));
    return std::vector<std::string>{*ip};
  }
  auto addrs = lookup(host);
  if (!addrs.ok()) return addrs.error();
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    if (!isIPv4(a)) continue;
    if (auto ip = canonicalIP(a)) out.push_back(*ip);
  }
  if (out.empty()) return base::Error(base::cat("no IPv4 address for ", base::quote(host)));
  return out;
}

}  // namespace tunnel
