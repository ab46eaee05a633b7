/*
 * Chooses which addresses may serve as the VPN server. Resolution reduces a host to IPv4 texts,
 * and the trust filter sorts such texts into kept and dropped by comparing them as 32-bit numbers.
 * The functions hold no state between calls, and the lookup is passed in by the caller.
 */
#include "base/format.h"
#include "base/ip_literal.h"
#include "tunnel/hostnet/net.h"

namespace tunnel {

base::Error takeOverOtherVPN(const std::string& ifName) {
  return base::Error(base::cat(
      "обнаружен другой активный VPN (", ifName,
      "). Откройте его приложение и нажмите «Отключить», затем нажмите «Повторить». Два VPN "
      "одновременно работать не могут"));
}

base::Result<std::vector<std::string>> resolveServerIPs(const std::string& host,
                                                        const Lookup& lookup) {
  if (auto ip = base::canonicalIP(host)) {
    // An IPv6 literal cannot be pinned to the IPv4 gateway nor reached outside the tunnel.
    if (!base::isIPv4(*ip))
      return base::Error(base::cat("no IPv4 address for ", base::quote(host)));
    return std::vector<std::string>{*ip};
  }
  auto addrs = lookup(host);
  if (!addrs.ok()) return addrs.error();
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    // An answer list with IPv6 entries is not an error in itself; it fails below only when no IPv4
    // address remains.
    if (!base::isIPv4(a)) continue;
    if (auto ip = base::canonicalIP(a)) out.push_back(*ip);
  }
  if (out.empty()) return base::Error(base::cat("no IPv4 address for ", base::quote(host)));
  return out;
}

namespace {

// Why an address can never be the server out there; empty when it can.
std::string_view reservedKind(uint32_t a) {
  if ((a >> 24) == 0) return "unspecified";
  if ((a >> 24) == 127) return "loopback";
  if ((a >> 16) == 0xa9fe) return "link-local";
  if ((a >> 28) == 0xe) return "multicast";
  // Not caught by the multicast test, since its top four bits are 0xf and not 0xe.
  if (a == 0xffffffff) return "broadcast";
  return "";
}

// A network text that does not parse as IPv4 with a prefix of 0 to 32 matches nothing, which is
// how IPv6 networks in the list are passed over.
bool inNetwork(uint32_t a, std::string_view net) {
  size_t slash = net.find('/');
  if (slash == std::string_view::npos) return false;
  auto base = base::ipv4Value(net.substr(0, slash));
  int prefix = 0;
  std::string_view bits = net.substr(slash + 1);
  // Two digits at most keep the prefix below 100, so the sum cannot overflow.
  if (!base || bits.empty() || bits.size() > 2) return false;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 24
  // gives 0xffffff00.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a & mask) == (*base & mask);
}

}  // namespace

TrustedIPs trustedServerIPs(const std::vector<std::string>& ips,
                            const std::vector<std::string>& lanNets) {
  TrustedIPs t;
  for (const auto& ip : ips) {
    auto a = base::ipv4Value(ip);
    std::string_view why = a ? reservedKind(*a) : "not IPv4";
    if (why.empty()) {
      for (const auto& net : lanNets) {
        // Dereferencing is sound here because an address without a value already has a reason and
        // skips this loop.
        if (inNetwork(*a, net)) why = "local network";
      }
    }
    if (!why.empty()) {
      // Dropped addresses take no slot of the limit. Usable ones beyond it land in neither list,
      // and duplicates count separately.
      t.dropped.push_back(base::cat(ip, " (", why, ")"));
    } else if (t.kept.size() < kMaxServerIPs) {
      t.kept.push_back(ip);
    }
  }
  return t;
}

}  // namespace tunnel
