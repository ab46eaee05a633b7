#include "tunnel/hostnet/firewall_linux.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/ip_literal.h"
#include "session/direct_mark.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

constexpr char kRuleFile[] = "killswitch.nft";

bool isV6(std::string_view net) { return net.find(':') != std::string_view::npos; }

std::string setOf(const std::vector<std::string>& items) {
  std::string s = "{ ";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + " }";
}

}  // namespace

std::vector<std::string> networksFromIpAddr(std::string_view output) {
  std::vector<std::string> nets;
  for (std::string_view line : splitLines(output)) {
    auto f = splitFields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "inet" && f[i] != "inet6") continue;
      std::string_view cidr = f[i + 1];
      size_t slash = cidr.find('/');
      if (slash == std::string_view::npos) break;
      int prefix = 0;
      for (char ch : cidr.substr(slash + 1)) {
        if (ch < '0' || ch > '9' || prefix > 128) {
          prefix = -1;
          break;
        }
        prefix = prefix * 10 + (ch - '0');
      }
      auto net = networkOf(cidr.substr(0, slash), prefix);
      if (net && std::find(nets.begin(), nets.end(), *net) == nets.end()) nets.push_back(*net);
      break;
    }
  }
  return nets;
}

std::string nftRemoval() {
  // Declaring the table first makes the delete succeed when it was not there.
  return base::cat("table ", kNftFamily, " ", kNftTable, "\ndelete table ", kNftFamily, " ",
                   kNftTable, "\n");
}

std::string nftRuleset(const FirewallConfig& c, const std::vector<std::string>& lanNets) {
  std::vector<std::string> server4, server6, nets4, nets6, lan4, lan6;
  for (const auto& ip : c.serverIPs) (isV6(ip) ? server6 : server4).push_back(ip);
  if (c.allowLAN) {
    for (const auto& n : lanNets) (isV6(n) ? nets6 : nets4).push_back(n);
    lan4 = nets4;
    lan6 = nets6;
    // Multicast and broadcast on the link, and IPv6 link-local addresses.
    lan4.insert(lan4.end(), {"224.0.0.0/4", "255.255.255.255"});
    lan6.insert(lan6.end(), {"fe80::/10", "ff00::/8"});
  }

  std::string r = nftRemoval();
  r += base::cat("table ", kNftFamily, " ", kNftTable, " {\n");
  r += "\tchain output {\n";
  r += "\t\ttype filter hook output priority 0; policy drop;\n";
  r += "\t\toifname \"lo\" accept\n";
  r += base::cat("\t\toifname ", base::quote(c.tunIf), " accept\n");
  // Apps the user started outside the tunnel, DNS included (it was sent to the network's
  // resolver). The output hook still names the interface chosen before their mark: the table of
  // outside.h keeps them on the physical interface after it.
  if (c.outsideMark != 0) r += base::cat("\t\tmeta mark ", c.outsideMark, " accept\n");
  // The server's addresses came from a resolver outside the tunnel: only the session's own
  // connections may go there, nothing an answer could have aimed at them.
  const std::string toServer =
      c.serverPort > 0 ? base::cat("tcp dport ", c.serverPort) : std::string("meta l4proto tcp");
  if (!server4.empty()) r += base::cat("\t\tip daddr ", setOf(server4), " ", toServer, " accept\n");
  if (!server6.empty()) {
    r += base::cat("\t\tip6 daddr ", setOf(server6), " ", toServer, " accept\n");
  }
  // The engine's own direct sockets (the flows and the DNS queries its bypass rules send past
  // the server) carry its mark, which only a process with CAP_NET_ADMIN can set, and leave
  // through the physical interface only.
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", session::kDirectSocketMark);
  r += base::cat("\t\tmeta mark ", mark, " oifname ", base::quote(c.physIf), " accept\n");
  // A resolver anywhere but through the tunnel would see every name the user looks up.
  r += "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n";
  // What keeps the link itself up: DHCP and IPv6 neighbour and router discovery.
  r += "\t\tudp sport 68 udp dport 67 accept\n";
  r += "\t\tip6 daddr ff02::1:2 udp dport 547 accept\n";
  r += "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  if (!lan4.empty()) r += base::cat("\t\tip daddr ", setOf(lan4), " accept\n");
  if (!lan6.empty()) r += base::cat("\t\tip6 daddr ", setOf(lan6), " accept\n");
  r += "\t}\n";
  // The machines this one forwards for (containers, virtual machines, a shared connection) get
  // the same: into the tunnel, the tunnel's answers back to them, and the local network.
  r += "\tchain forward {\n";
  r += "\t\ttype filter hook forward priority 0; policy drop;\n";
  r += base::cat("\t\toifname ", base::quote(c.tunIf), " accept\n");
  r += base::cat("\t\tiifname ", base::quote(c.tunIf), " oifname != ", base::quote(c.physIf),
                 " accept\n");
  r += "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n";
  if (!nets4.empty()) {
    r += base::cat("\t\tip daddr ", setOf(nets4), " accept\n");
    r += base::cat("\t\tiifname ", base::quote(c.physIf), " ip saddr ", setOf(nets4), " accept\n");
  }
  if (!nets6.empty()) {
    r += base::cat("\t\tip6 daddr ", setOf(nets6), " accept\n");
    r += base::cat("\t\tiifname ", base::quote(c.physIf), " ip6 saddr ", setOf(nets6), " accept\n");
  }
  r += "\t}\n}\n";
  return r;
}

NftFirewall::NftFirewall(base::Logger log, std::string stateDir, std::string toolPath)
    : log_(std::move(log)), stateDir_(std::move(stateDir)), toolPath_(std::move(toolPath)) {
  if (!log_) log_ = base::stderrLogger();
}

base::RunOutput NftFirewall::run(const std::string& name, const std::vector<std::string>& args) {
  return base::run(name, args, base::RunOptions{std::chrono::seconds(10), log_, toolPath_});
}

base::Status NftFirewall::load(const std::string& ruleset) {
  std::error_code ec;
  fs::create_directories(stateDir_, ec);
  const std::string path = (fs::path(stateDir_) / kRuleFile).string();
  if (auto st = base::replaceFile(path, ruleset, 0600); !st.ok()) return st;
  base::RunOutput r = run("nft", {"-f", path});
  fs::remove(path, ec);
  if (r.err) return base::Error(base::cat("nft: ", failure(r)));
  return base::ok();
}

base::Status NftFirewall::apply(const FirewallConfig& c) {
  std::vector<std::string> lan;
  if (c.allowLAN) {
    base::RunOutput r = run("ip", {"-o", "addr", "show", "dev", c.physIf});
    if (r.err) return base::Error(base::cat("local networks of ", c.physIf, ": ", failure(r)));
    lan = networksFromIpAddr(r.output);
  }
  return load(nftRuleset(c, lan));
}

void NftFirewall::remove() {
  if (auto st = load(nftRemoval()); !st.ok())
    log_(base::cat("net: kill switch: ", st.error().message()));
}

}  // namespace tunnel
