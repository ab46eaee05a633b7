#include "tunnel/hostnet/firewall_darwin.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/format.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

constexpr char kRuleFile[] = "killswitch.pf.conf";
constexpr char kDirectFile[] = "killswitch.direct";

bool isV6(std::string_view net) { return net.find(':') != std::string_view::npos; }

std::string listOf(const std::vector<std::string>& items) {
  std::string s = "{ ";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + " }";
}

// DNS for the names the bypass rules send direct, from the helper (root) on the physical
// interface to the network's own resolvers only; nothing when none is known.
std::string directDNSRules(const FirewallConfig& c, const std::vector<std::string>& resolvers) {
  if (resolvers.empty()) return "";
  return base::cat("pass out quick on ", c.physIf, " inet proto { tcp, udp } from any to <",
                   kPfDirectDNSTable, "> port 53 user root\n");
}

std::string directDNSTable(const std::vector<std::string>& resolvers) {
  if (resolvers.empty()) return "";
  return base::cat("table <", kPfDirectDNSTable, "> persist ", listOf(resolvers), "\n");
}

// "0xffffff00" -> 24; -1 for anything else.
int prefixOfHexMask(std::string_view mask) {
  if (!startsWith(mask, "0x") || mask.size() != 10) return -1;
  uint32_t m = 0;
  for (char ch : mask.substr(2)) {
    int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : -1;
    if (d < 0) return -1;
    m = m << 4 | static_cast<uint32_t>(d);
  }
  return std::popcount(m);
}

int decimal(std::string_view s) {
  if (s.empty() || s.size() > 3) return -1;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

std::vector<std::string> networksFromIfconfig(std::string_view output) {
  std::vector<std::string> nets;
  for (std::string_view line : splitLines(output)) {
    auto f = splitFields(line);
    if (f.size() < 4) continue;
    std::optional<std::string> net;
    if (f[0] == "inet" && f[2] == "netmask") {
      net = networkOf(f[1], prefixOfHexMask(f[3]));
    } else if (f[0] == "inet6" && f[2] == "prefixlen") {
      std::string_view addr = f[1].substr(0, f[1].find('%'));
      net = networkOf(addr, decimal(f[3]));
    }
    if (net && std::find(nets.begin(), nets.end(), *net) == nets.end()) nets.push_back(*net);
  }
  return nets;
}

std::string pfToken(std::string_view output) {
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    if (!startsWith(line, "Token")) continue;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) return std::string(trimSpace(line.substr(colon + 1)));
  }
  return "";
}

std::string pfRules(const FirewallConfig& c, const std::vector<std::string>& lanNets,
                    const PfDirect& direct) {
  std::vector<std::string> server4, server6, lan4, lan6;
  for (const auto& ip : c.serverIPs) (isV6(ip) ? server6 : server4).push_back(ip);
  if (c.allowLAN) {
    for (const auto& n : lanNets) (isV6(n) ? lan6 : lan4).push_back(n);
    lan4.insert(lan4.end(), {"224.0.0.0/4", "255.255.255.255"});
    lan6.insert(lan6.end(), {"fe80::/10", "ff00::/8"});
  }
  std::string r;
  r += base::cat("table <", kPfDirectTable, "> persist",
                 direct.tableFile.empty() ? "" : base::cat(" file \"", direct.tableFile, "\""),
                 "\n");
  r += directDNSTable(direct.resolvers);
  r += "pass out quick on lo0 all\n";
  r += base::cat("pass out quick on ", c.tunIf, " all\n");
  // Only the session's own connections may reach the server's addresses, which came from a
  // resolver outside the tunnel.
  const std::string port = c.serverPort > 0 ? base::cat(" port ", c.serverPort) : "";
  if (!server4.empty()) {
    r += base::cat("pass out quick inet proto tcp from any to ", listOf(server4), port, "\n");
  }
  if (!server6.empty()) {
    r += base::cat("pass out quick inet6 proto tcp from any to ", listOf(server6), port, "\n");
  }
  r += directDNSRules(c, direct.resolvers);
  // A resolver anywhere but through the tunnel would see every name the user looks up.
  r += "block drop out quick proto { tcp, udp } from any to any port 53\n";
  // The engine's direct flows, to the destinations its rules send past the server.
  r += base::cat("pass out quick on ", c.physIf, " inet proto { tcp, udp } from any to <",
                 kPfDirectTable, "> user root\n");
  // What keeps the link itself up: DHCP and IPv6 neighbour and router discovery.
  r += "pass out quick inet proto udp from any port 68 to any port 67\n";
  r += "pass out quick inet6 proto udp from any to ff02::1:2 port 547\n";
  r += "pass out quick inet6 proto icmp6 all icmp6-type { routersol, neighbrsol, neighbradv }\n";
  if (!lan4.empty()) r += base::cat("pass out quick inet from any to ", listOf(lan4), "\n");
  if (!lan6.empty()) r += base::cat("pass out quick inet6 from any to ", listOf(lan6), "\n");
  r += "block drop out quick all\n";
  return r;
}

std::string pfGuardRules(const FirewallConfig& c, const std::vector<std::string>& lanNets,
                         const std::vector<std::string>& resolvers) {
  // Tables, not lists: pf expands "! { a, b }" into one rule per item, which together match
  // every address.
  std::vector<std::string> local6 = {"fe80::/10", "ff00::/8"};
  for (const auto& n : lanNets) {
    if (isV6(n)) local6.push_back(n);
  }
  std::string r;
  r += base::cat("table <server> const ", listOf(c.serverIPs), "\n");
  r += base::cat("table <local6> const ", listOf(local6), "\n");
  r += directDNSTable(resolvers);
  r += directDNSRules(c, resolvers);
  // A query to the local network's resolver would take the local network's route past the
  // tunnel; the system's resolver is pointed at the tunnel, and the server may listen on 53.
  r += base::cat("block return out quick on ", c.physIf,
                 " proto { tcp, udp } from any to ! <server> port 53\n");
  // The engine carries no IPv6; what is not for the local link or network goes nowhere.
  r += base::cat("block return out quick on ", c.physIf, " inet6 from any to ! <local6>\n");
  return r;
}

PfFirewall::PfFirewall(base::Logger log, std::string stateDir, std::string toolPath)
    : log_(std::move(log)), stateDir_(std::move(stateDir)), toolPath_(std::move(toolPath)) {
  if (!log_) log_ = base::stderrLogger();
  direct_ = std::make_shared<PfDirectTable>(PfDirectTable::Options{kPfAnchor, toolPath_, log_});
}

base::RunOutput PfFirewall::run(const std::string& name, const std::vector<std::string>& args) {
  base::RunOptions options;
  options.limit = std::chrono::seconds(10);
  options.log = log_;
  options.path = toolPath_;
  return base::run(name, args, options);
}

base::Status PfFirewall::apply(const FirewallConfig& c) {
  std::vector<std::string> lan;
  // The guards keep the local network's IPv6 reachable whatever the setting, as the routes do
  // on Linux; only the kill switch closes it.
  if (c.allowLAN || !c.killSwitch) {
    base::RunOutput r = run("ifconfig", {c.physIf});
    if (r.err) return base::Error(base::cat("local networks of ", c.physIf, ": ", failure(r)));
    lan = networksFromIfconfig(r.output);
  }
  std::error_code ec;
  fs::create_directories(stateDir_, ec);
  const std::string path = (fs::path(stateDir_) / kRuleFile).string();
  const std::string tablePath = (fs::path(stateDir_) / kDirectFile).string();
  // The table's file is named inside a rule, in double quotes.
  if (tablePath.find_first_of("\"\\\n") != std::string::npos) {
    return base::Error(
        base::cat("state folder ", base::quote(stateDir_), " cannot be named in a pf rule"));
  }
  {
    // No address added to <direct> while the anchor loads can be lost by the load.
    auto loads = direct_->lockLoads();
    std::string rules;
    std::string entries;
    if (c.killSwitch) {
      entries = direct_->entriesText();
      if (!entries.empty()) {
        if (auto st = base::replaceFile(tablePath, entries, 0600); !st.ok()) return st;
      }
      rules = pfRules(c, lan, PfDirect{entries.empty() ? "" : tablePath, direct_->resolvers()});
    } else {
      rules = pfGuardRules(c, lan, direct_->resolvers());
    }
    if (auto st = base::replaceFile(path, rules, 0600); !st.ok()) {
      fs::remove(tablePath, ec);
      return st;
    }
    base::RunOutput r = run("pfctl", {"-a", kPfAnchor, "-f", path});
    fs::remove(path, ec);
    fs::remove(tablePath, ec);
    if (r.err) return base::Error(base::cat("pfctl: ", failure(r)));
    direct_->setLoaded(c.killSwitch);
  }
  base::RunOutput r;
  if (token_.empty()) {
    r = run("pfctl", {"-E"});
    if (r.err) return base::Error(base::cat("pfctl -E: ", failure(r)));
    token_ = pfToken(r.output);
  }
  return base::ok();
}

void PfFirewall::adoptReference(const std::string& ref) {
  // A token is a number; anything else did not come from pfctl and goes on no command line.
  if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos) {
    token_ = ref;
  } else if (!ref.empty()) {
    log_(base::cat("net: pf reference ", base::quote(ref), " is not a token — not released"));
  }
}

void PfFirewall::remove() {
  {
    auto loads = direct_->lockLoads();
    run("pfctl", {"-a", kPfAnchor, "-F", "all"});
    direct_->clear();
  }
  if (!token_.empty()) {
    run("pfctl", {"-X", token_});
    token_.clear();
  }
}

}  // namespace tunnel
