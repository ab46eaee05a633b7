#include "tunnel/hostnet/net_darwin.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/ip_literal.h"
#include "base/json.h"
#include "tunnel/hostnet/firewall_darwin.h"
#include "tunnel/hostnet/text_lines.h"
#include "tunnel/hostnet/tool_output.h"

namespace tunnel {
namespace {

// A server route of `c`: through its gateway, or onto a point-to-point link by its interface.
std::vector<std::string> hostRoute(const char* verb, const std::string& ip, const NetConfig& c) {
  if (c.physGW.empty()) return {"-n", verb, "-host", ip, "-interface", c.physIf};
  return {"-n", verb, "-host", ip, c.physGW};
}

}  // namespace

DarwinNetwork::DarwinNetwork(base::Logger log, std::string toolPath,
                             std::chrono::milliseconds lookupLimit)
    : log_(std::move(log)), toolPath_(std::move(toolPath)), lookupLimit_(lookupLimit) {
  if (!log_) log_ = base::stderrLogger();
}

base::RunOutput DarwinNetwork::run(const std::string& name, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  base::RunOptions options;
  options.limit = limit;
  options.log = log_;
  options.path = toolPath_;
  return base::run(name, args, options);
}

base::Result<Gateway> DarwinNetwork::defaultGateway() {
  base::RunOutput r = run("route", {"-n", "get", "default"});
  Gateway asked;
  if (!r.err) {
    asked = parseRouteGet(r.output);
    if (base::isIPv4(asked.gateway) && !startsWith(asked.ifName, "utun")) return asked;
  }
  Gateway g = physicalDefaultFromTable();
  if (!g.gateway.empty()) return g;
  // A point-to-point default route (PPP, mobile broadband) names an interface and no gateway.
  if (asked.gateway.empty() && !asked.ifName.empty() && !startsWith(asked.ifName, "utun")) {
    return Gateway{"", asked.ifName};
  }
  return base::Error(kNoPhysicalGateway);
}

Gateway DarwinNetwork::physicalDefaultFromTable() {
  base::RunOutput r = run("netstat", {"-rn", "-f", "inet"});
  if (r.err) return {};
  return physicalDefaultFromNetstat(r.output);
}

std::string DarwinNetwork::detectOtherVPN() {
  base::RunOutput r = run("netstat", {"-rn", "-f", "inet"});
  if (r.err) return "";
  return otherVPNFromNetstat(r.output);
}

base::Status DarwinNetwork::applyNetwork(const NetConfig& c) {
  base::RunOutput r =
      run("ifconfig", {c.ifName, "inet", c.tunIP, c.tunPeer, "mtu", std::to_string(c.mtu), "up"});
  if (r.err) return base::Error(base::cat("ifconfig: ", failure(r)));

  // Pins go in before the half-default routes, so the engine's own connections to the server
  // never loop back into the tunnel. Each add is preceded by a delete that clears a leftover
  // of an earlier session; its result does not matter. Every delete names the gateway or the
  // interface of the route it means, so it can never take away a route of someone else (another
  // VPN's half-default routes, a host route through another gateway).
  if (auto st = pin(c); !st.ok()) return st;
  for (const char* net : kHalfDefaults) {
    run("route", {"-n", "delete", "-net", net, "-interface", c.ifName});
    r = run("route", {"-n", "add", "-net", net, "-interface", c.ifName});
    if (r.err) return base::Error(base::cat("default route ", net, ": ", failure(r)));
  }
  return applyDNS(c.dns, c.physIf);
}

void DarwinNetwork::revertNetwork(const NetConfig& c) {
  for (const char* net : kHalfDefaults) {
    run("route", {"-n", "delete", "-net", net, "-interface", c.ifName});
  }
  for (const auto& ip : c.serverIPs) run("route", hostRoute("delete", ip, c));
  restoreDNS();
}

base::Status DarwinNetwork::pin(const NetConfig& c) {
  for (const auto& ip : c.serverIPs) {
    run("route", hostRoute("delete", ip, c));
    base::RunOutput r = run("route", hostRoute("add", ip, c));
    if (r.err) return base::Error(base::cat("pin server route ", ip, ": ", failure(r)));
  }
  return base::ok();
}

std::vector<std::string> DarwinNetwork::localNetworks(const std::string& ifName) {
  base::RunOutput r = run("ifconfig", {ifName});
  if (r.err) return {};
  return networksFromIfconfig(r.output);
}

bool DarwinNetwork::pinned(const NetConfig& c) {
  for (const auto& ip : c.serverIPs) {
    base::RunOutput r = run("route", {"-n", "get", ip});
    if (r.err) return false;
    Gateway g = parseRouteGet(r.output);
    if (g.gateway != c.physGW || g.ifName != c.physIf) return false;
  }
  return true;
}

base::Status DarwinNetwork::moveNetwork(const NetConfig& from, const NetConfig& to) {
  if (from.physGW != to.physGW || from.physIf != to.physIf) {
    for (const auto& ip : from.serverIPs) run("route", hostRoute("delete", ip, from));
  }
  if (auto st = pin(to); !st.ok()) return st;
  if (from.physIf == to.physIf) return base::ok();
  // DNS servers belong to the network service of an interface: the old service gets its own
  // back, the new one the override.
  restoreDNS();
  return applyDNS(to.dns, to.physIf);
}

base::Result<std::string> DarwinNetwork::primaryService(const std::string& ifName) {
  base::RunOutput r = run("networksetup", {"-listnetworkserviceorder"});
  if (r.err) return base::Error(base::cat("network services: networksetup: ", failure(r)));
  std::string service = serviceForDevice(r.output, ifName);
  if (service.empty()) {
    return base::Error(base::cat("no network service for ", base::quote(ifName)));
  }
  return service;
}

base::Result<std::vector<std::string>> DarwinNetwork::currentDNS(const std::string& service) {
  base::RunOutput r = run("networksetup", {"-getdnsservers", service});
  if (r.err) {
    return base::Error(base::cat("servers of ", base::quote(service), ": networksetup: ", failure(r)));
  }
  return parseDNSServers(r.output);
}

base::Status DarwinNetwork::applyDNS(const std::vector<std::string>& dns,
                                     const std::string& physIf) {
  // Without the override the system's resolver keeps asking the local network's servers beside
  // the tunnel: that is a failed connect, not a connected session.
  auto found = primaryService(physIf);
  if (!found.ok()) return base::Error::Wrap("dns override", found.error());
  const std::string& service = *found;
  // Servers that cannot be read cannot be put back: overriding them would lose the user's own.
  auto current = currentDNS(service);
  if (!current.ok()) return base::Error::Wrap("dns override", current.error());
  std::string saved;
  {
    std::lock_guard<std::mutex> lock(savedDNSMu_);
    overrideDNS_ = dns;
    savedDNS_[service] = std::move(*current);
    saved = base::dumpCompact(base::Json(savedDNS_));
  }
  if (auto st = journalDNS(saved); !st.ok()) {
    return base::Error::Wrap("dns override: journal", st.error());
  }
  std::vector<std::string> args = {"-setdnsservers", service};
  args.insert(args.end(), dns.begin(), dns.end());
  base::RunOutput r = run("networksetup", args);
  if (r.err) return base::Error(base::cat("dns override: networksetup: ", failure(r)));
  return base::ok();
}

void DarwinNetwork::loadSavedDNS(const std::string& text) {
  auto saved = base::parseLenient(text);
  if (!saved || !saved->is_object()) {
    if (!text.empty()) log_("net: saved DNS state unreadable — not restored");
    return;
  }
  std::lock_guard<std::mutex> lock(savedDNSMu_);
  for (const auto& [service, servers] : saved->items()) {
    std::vector<std::string> list;
    bool ok = servers.is_array();
    for (const auto& v : ok ? servers : base::Json::array()) {
      if (!v.is_string()) ok = false;
      else list.push_back(v.get<std::string>());
    }
    if (ok) savedDNS_[service] = std::move(list);
  }
}

std::vector<std::string> DarwinNetwork::savedResolvers(const std::string& savedDNS,
                                                      const std::string& physIf) {
  std::vector<std::string> servers;
  auto add = [&](const std::string& s) {
    if (usableNetworkResolver(s) && std::find(servers.begin(), servers.end(), s) == servers.end()) {
      servers.push_back(s);
    }
  };
  // Servers set by hand are what the machine asked before the override, on any network.
  if (auto saved = base::parseLenient(savedDNS); saved && saved->is_object()) {
    for (const auto& [service, list] : saved->items()) {
      if (!list.is_array()) continue;
      for (const auto& v : list) {
        if (v.is_string()) add(v.get<std::string>());
      }
    }
  }
  if (!servers.empty() || physIf.empty()) return servers;

  std::vector<std::string> overridden;
  {
    std::lock_guard<std::mutex> lock(savedDNSMu_);
    overridden = overrideDNS_;
  }
  auto ours = [&](const std::string& s) {
    return std::find(overridden.begin(), overridden.end(), s) != overridden.end();
  };
  std::string why;
  base::RunOutput r = run("scutil", {"--dns"}, lookupLimit_);
  if (!r.err) {
    for (const auto& s : resolversFromScutilDNS(r.output, physIf)) {
      if (!ours(s)) add(s);
    }
    if (!servers.empty()) {
      log_(base::cat("net: the network's own resolvers on ", physIf, ": ",
                     base::formatList(servers), " (scutil --dns)"));
      return servers;
    }
    why = base::cat("scutil --dns names none for ", physIf);
  } else {
    why = base::cat("scutil --dns: ", failure(r));
  }
  r = run("ipconfig", {"getoption", physIf, "domain_name_server"}, lookupLimit_);
  if (!r.err) {
    if (std::string s = resolverFromIpconfig(r.output); !s.empty() && !ours(s)) {
      log_(base::cat("net: the network's own resolver on ", physIf, ": ", s,
                     " (its DHCP lease)"));
      return {s};
    }
    why += "; the DHCP lease names none";
  } else {
    why += base::cat("; ipconfig: ", failure(r));
  }
  log_(base::cat("net: the network's own resolver on ", physIf, " is not known (", why,
                 ") — bypassed names are answered through the tunnel"));
  return {};
}

void DarwinNetwork::restoreDNS() {
  std::lock_guard<std::mutex> lock(savedDNSMu_);
  for (auto it = savedDNS_.begin(); it != savedDNS_.end(); it = savedDNS_.erase(it)) {
    std::vector<std::string> args = {"-setdnsservers", it->first};
    if (it->second.empty()) {
      // Clears the manual servers; the service falls back to its automatic ones.
      args.push_back("Empty");
    } else {
      args.insert(args.end(), it->second.begin(), it->second.end());
    }
    run("networksetup", args);
  }
}

}  // namespace tunnel
