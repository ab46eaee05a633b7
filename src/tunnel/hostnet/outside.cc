// The text work of apps outside the tunnel: the firewall's rule file and the resolver's address.
#include <cstdio>

#include "base/format.h"
#include "base/ip_literal.h"
#include "tunnel/hostnet/outside.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

std::string hexMark() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(kOutsideMark));
  return buf;
}

}  // namespace

std::string outsideRemoval() {
  return base::cat("table ", kOutsideNftFamily, " ", kOutsideNftTable, "\ndelete table ",
                   kOutsideNftFamily, " ", kOutsideNftTable, "\n");
}

std::string outsideRuleset(const OutsideGroup& g, const OutsideConfig& c) {
  const std::string mark = hexMark();
  std::string r = outsideRemoval();
  r += base::cat("table ", kOutsideNftFamily, " ", kOutsideNftTable, " {\n");
  // A route chain: a mark set here makes the kernel route the packet again, by the policy rule.
  r += "\tchain outside_mark {\n";
  r += "\t\ttype route hook output priority mangle; policy accept;\n";
  if (g.v2) {
    r += base::cat("\t\tsocket cgroupv2 level ", g.level, " ", base::quote(g.path),
                   " meta mark set ", mark, "\n");
  } else {
    r += base::cat("\t\tmeta cgroup ", mark, " meta mark set ", mark, "\n");
  }
  r += "\t}\n";
  // Their queries go to the network's resolver, wherever they were sent (the resolver file
  // names the tunnel's while connected).
  if (!c.resolver.empty()) {
    r += "\tchain outside_dns {\n";
    r += "\t\ttype nat hook output priority -100; policy accept;\n";
    r += base::cat("\t\tmeta mark ", mark, " meta l4proto { tcp, udp } th dport 53 dnat to ",
                   c.resolver, "\n");
    r += "\t}\n";
  }
  // Nothing of theirs goes anywhere but the physical interface. Only here, after the output
  // hook, is the interface the one the mark chose.
  r += "\tchain outside_guard {\n";
  r += "\t\ttype filter hook postrouting priority 0; policy accept;\n";
  r += base::cat("\t\tmeta mark ", mark, " oifname != ", base::quote(c.physIf), " drop\n");
  r += "\t}\n";
  // The source was chosen before the mark moved the packet: it may be the tunnel's address.
  r += "\tchain outside_nat {\n";
  r += "\t\ttype nat hook postrouting priority 100; policy accept;\n";
  r += base::cat("\t\tmeta mark ", mark, " oifname ", base::quote(c.physIf), " masquerade\n");
  r += "\t}\n}\n";
  return r;
}

std::string firstNetworkResolver(const std::string& resolvConf) {
  for (std::string_view line : splitLines(resolvConf)) {
    auto f = splitFields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    std::string ip(f[1]);
    // A stub on this machine (127.0.0.53) would forward into the tunnel.
    if (base::isIPv4(ip) && !startsWith(ip, "127.") && ip != "0.0.0.0") return ip;
  }
  return "";
}

}  // namespace tunnel
