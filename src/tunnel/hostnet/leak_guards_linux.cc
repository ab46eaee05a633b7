// IPv6 and DNS leak guards of the Linux network work. Both go through routes into the tunnel
// device, so they vanish with the device when the helper dies: with the kill switch off, traffic
// then goes out directly again, as documented; the firewall (firewall_linux) is what holds it.
#include <string>
#include <vector>

#include "base/format.h"
#include "tunnel/hostnet/net_linux.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

// The IPv6 counterpart of the two half-default routes.
constexpr const char* kHalfDefaults6[] = {"::/1", "8000::/1"};
// The routing table and rule priority of the DNS guard; ahead of the main table's rule (32766)
// and behind the local table's (0), so queries to this machine's own resolver stay local.
constexpr char kDNSTable[] = "20822";
constexpr const char* kDNSProtocols[] = {"udp", "tcp"};

std::vector<std::string> dnsRule(const char* family, const char* proto, const char* verb) {
  return {family, "rule",  verb, "priority", kDNSTable, "ipproto",
          proto,  "dport", "53", "lookup",   kDNSTable};
}

}  // namespace

base::Status LinuxNetwork::applyLeakGuards(const NetConfig& c) {
  // A machine without an IPv6 default route has no IPv6 way out to guard; the engine refuses
  // IPv6 flows, so routed into the tunnel they fail at once instead of leaving.
  base::RunOutput six = run("ip", {"-6", "route", "show", "default"});
  const bool hasIPv6 = !six.err && !trimSpace(six.output).empty();
  for (const char* net : kHalfDefaults6) {
    base::RunOutput r = run("ip", {"-6", "route", "add", net, "dev", c.ifName});
    if (r.err && hasIPv6) return base::Error(base::cat("ipv6 route ", net, ": ", failure(r)));
  }

  // Every query to port 53 that is not for this machine goes into the tunnel, where the engine
  // answers it, including one to a resolver on the local network, which the more specific
  // route of the local network would otherwise carry past the tunnel.
  const std::vector<const char*> families =
      hasIPv6 ? std::vector<const char*>{"-4", "-6"} : std::vector<const char*>{"-4"};
  for (const char* family : families) {
    base::RunOutput r =
        run("ip", {family, "route", "add", "default", "dev", c.ifName, "table", kDNSTable});
    if (r.err) return base::Error(base::cat("dns route: ", failure(r)));
    for (const char* proto : kDNSProtocols) {
      // A rule left by a session whose process died would otherwise be doubled.
      run("ip", dnsRule(family, proto, "del"));
      r = run("ip", dnsRule(family, proto, "add"));
      if (r.err) return base::Error(base::cat("dns rule ", proto, ": ", failure(r)));
    }
  }
  return base::ok();
}

void LinuxNetwork::revertLeakGuards(const NetConfig& c) {
  for (const char* family : {"-4", "-6"}) {
    for (const char* proto : kDNSProtocols) run("ip", dnsRule(family, proto, "del"));
    run("ip", {family, "route", "del", "default", "dev", c.ifName, "table", kDNSTable});
  }
  for (const char* net : kHalfDefaults6) run("ip", {"-6", "route", "del", net, "dev", c.ifName});
}

}  // namespace tunnel
