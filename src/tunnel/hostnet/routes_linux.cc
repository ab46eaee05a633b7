#include "tunnel/hostnet/net_linux.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/ip_literal.h"
#include "tunnel/hostnet/firewall_linux.h"
#include "tunnel/hostnet/text_lines.h"
#include "tunnel/hostnet/tool_output.h"

namespace tunnel {
namespace {

// A server route of `c`: through its gateway, or straight onto a point-to-point link.
std::vector<std::string> pinArgs(const char* verb, const std::string& ip, const NetConfig& c) {
  std::vector<std::string> a = {"-4", "route", verb, ip + "/32"};
  if (!c.physGW.empty()) a.insert(a.end(), {"via", c.physGW});
  a.insert(a.end(), {"dev", c.physIf});
  return a;
}

}  // namespace

bool isVPNInterface(std::string_view ifName) {
  return startsWith(ifName, "tun") || startsWith(ifName, "wg") || startsWith(ifName, "utun");
}

LinuxNetwork::LinuxNetwork(LinuxNetOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = base::stderrLogger();
}

base::RunOutput LinuxNetwork::run(const std::string& name, const std::vector<std::string>& args) {
  if (opts_.beforeStep) opts_.beforeStep(base::cat(name, " ", base::formatList(args)));
  return base::run(name, args,
                   base::RunOptions{std::chrono::seconds(10), opts_.log, opts_.toolPath});
}

std::string LinuxNetwork::detectOtherVPN() {
  // Every table: a VPN may hold all traffic from a table of its own chosen by a rule, or with two
  // half-default routes in the main table instead of a default route.
  base::RunOutput r = run("ip", {"-4", "route", "show", "table", "all"});
  if (r.err) return "";
  for (const RouteHop& h : parseIPRoutes(r.output)) {
    bool catchAll = h.dest == "default" || h.dest == kHalfDefaults[0] || h.dest == kHalfDefaults[1];
    if (catchAll && isVPNInterface(h.dev)) return h.dev;
  }
  return "";
}

base::Result<Gateway> LinuxNetwork::defaultGateway() {
  base::RunOutput r = run("ip", {"-4", "route", "show", "table", "main"});
  if (!r.err) {
    // Routes of one destination are listed best metric first. A default route without a
    // gateway (PPPoE, mobile broadband) goes straight onto its link.
    for (const RouteHop& h : parseIPRoutes(r.output)) {
      if (h.dest == "default" && (h.via.empty() || base::isIPv4(h.via)) && !isVPNInterface(h.dev)) {
        return Gateway{h.via, h.dev};
      }
    }
  }
  return base::Error(kNoPhysicalGateway);
}

base::Status LinuxNetwork::applyNetwork(const NetConfig& c) {
  // Each failure names the step of `ip` that failed, with its error and output.
  base::RunOutput r = run("ip", {"addr", "add", c.tunIP, "peer", c.tunPeer, "dev", c.ifName});
  if (r.err) return base::Error(base::cat("ip addr: ", failure(r)));
  r = run("ip", {"link", "set", "dev", c.ifName, "mtu", std::to_string(c.mtu), "up"});
  if (r.err) return base::Error(base::cat("ip link: ", failure(r)));

  // Pins go in before the half-default routes so the engine's own connections to the server
  // never loop back into the tunnel. The delete clears a pin left by a session whose process
  // died; it names gateway and device so that it never takes away a route of someone else.
  if (auto st = pin(c); !st.ok()) return st;
  // The interface is new, so no route through it can be left over: a half-default route that
  // already exists belongs to someone else, and the add fails rather than replacing it.
  for (const char* net : kHalfDefaults) {
    r = run("ip", {"-4", "route", "add", net, "dev", c.ifName});
    if (r.err) return base::Error(base::cat("default route ", net, ": ", failure(r)));
  }
  if (auto st = applyLeakGuards(c); !st.ok()) return st;
  return applyDNS(c.dns, c.ifName);
}

void LinuxNetwork::revertNetwork(const NetConfig& c) {
  revertLeakGuards(c);
  for (const char* net : kHalfDefaults) run("ip", {"-4", "route", "del", net, "dev", c.ifName});
  for (const auto& ip : c.serverIPs) run("ip", pinArgs("del", ip, c));
  restoreDNS();
}

base::Status LinuxNetwork::pin(const NetConfig& c) {
  for (const auto& ip : c.serverIPs) {
    run("ip", pinArgs("del", ip, c));
    base::RunOutput r = run("ip", pinArgs("add", ip, c));
    if (r.err) return base::Error(base::cat("pin server route ", ip, ": ", failure(r)));
  }
  return base::ok();
}

std::vector<std::string> LinuxNetwork::localNetworks(const std::string& ifName) {
  base::RunOutput r = run("ip", {"-o", "addr", "show", "dev", ifName});
  if (r.err) return {};
  return networksFromIpAddr(r.output);
}

bool LinuxNetwork::pinned(const NetConfig& c) {
  base::RunOutput r = run("ip", {"-4", "route", "show", "table", "main"});
  if (r.err) return false;
  const std::vector<RouteHop> hops = parseIPRoutes(r.output);
  for (const auto& ip : c.serverIPs) {
    bool found = std::any_of(hops.begin(), hops.end(), [&](const RouteHop& h) {
      return (h.dest == ip || h.dest == ip + "/32") && h.via == c.physGW && h.dev == c.physIf;
    });
    if (!found) return false;
  }
  return true;
}

base::Status LinuxNetwork::moveNetwork(const NetConfig& from, const NetConfig& to) {
  // The resolver file and systemd-resolved's servers of the tunnel's link do not depend on the
  // physical network: only the server routes move.
  if (from.physGW != to.physGW || from.physIf != to.physIf) {
    for (const auto& ip : from.serverIPs) run("ip", pinArgs("del", ip, from));
  }
  return pin(to);
}

}  // namespace tunnel
