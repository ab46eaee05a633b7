#include "tunnel/net_darwin.h"

#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "tunnel/ip_text.h"
#include "tunnel/text_lines.h"

namespace tunnel {
DarwinNetwork::DarwinNetwork(base::Logger log, std::string toolPath)
    : log_(std::move(log)), toolPath_(std::move(toolPath)) {
  if (!log_) log_ = base::stderrLogger();
}

base::RunOutput DarwinNetwork::run(const std::string& name, const std::vector<std::string>& args) {
  return base::run(name, args, base::RunOptions{std::chrono::seconds(10), log_, toolPath_});
}

base::Result<Gateway> DarwinNetwork::defaultGateway() {
  base::RunOutput r = run("route", {"-n", "get", "default"});
  if (!r.err) {
    std::string gw, ifName;
    for (std::string_view line : splitLines(r.output)) {
      line = trimSpace(line);
      if (startsWith(line, "gateway:")) {
        gw = std::string(trimSpace(line.substr(8)));
      } else if (startsWith(line, "interface:")) {
        ifName = std::string(trimSpace(line.substr(10)));
      }
    }
    if (isIPv4(gw) && !startsWith(ifName, "utun")) return Gateway{gw, ifName};
  }
  Gateway g = physicalDefaultFromTable();
  if (!g.gateway.empty()) return g;
  return base::Error(kNoPhysicalGateway);
}

Gateway DarwinNetwork::physicalDefaultFromTable() {
  base::RunOutput r = run("netstat", {"-rn", "-f", "inet"});
  if (r.err) return {};
  Gateway first;
  for (std::string_view line : splitLines(r.output)) {
    auto f = splitFields(line);
    if (f.size() < 4 || f[0] != "default" || !isIPv4(f[1])) continue;
    std::string_view ifName = f.back();
    if (ifName.size() >= 2 && startsWith(ifName, "en")) {
      return Gateway{std::string(f[1]), std::string(ifName)};
    }
    if (first.gateway.empty()) first = Gateway{std::string(f[1]), std::string(ifName)};
  }
  return first;
}

std::string DarwinNetwork::detectOtherVPN() {
  base::RunOutput r = run("netstat", {"-rn", "-f", "inet"});
  if (r.err) return "";
  for (std::string_view line : splitLines(r.output)) {
    auto f = splitFields(line);
    // Many VPNs leave the default route alone and add the two half-default routes, which netstat
    // prints as 0/1 and 128.0/1: they take all traffic just the same.
    bool catchAll = !f.empty() && (f[0] == "default" || f[0] == "0/1" || f[0] == "128.0/1");
    if (f.size() >= 4 && catchAll && startsWith(f.back(), "utun")) return std::string(f.back());
  }
  return "";
}

base::Status DarwinNetwork::applyNetwork(const netConfig& c) {
  base::RunOutput r =
      run("ifconfig", {c.ifName, "inet", c.tunIP, c.tunPeer, "mtu", std::to_string(c.mtu), "up"});
  if (r.err) return base::Error(base::cat("ifconfig: ", failure(r)));

  // Pins go in before the half-default routes, so the engine's own connections to the server
  // never loop back into the tunnel. Each add is preceded by a delete that clears a leftover
  // of an earlier session; its result does not matter. Every delete names the gateway or the
  // interface of the route it means, so it can never take away a route of someone else (another
  // VPN's half-default routes, a host route through another gateway).
  for (const auto& ip : c.serverIPs) {
    run("route", {"-n", "delete", "-host", ip, c.physGW});
    r = run("route", {"-n", "add", "-host", ip, c.physGW});
    if (r.err) return base::Error(base::cat("pin server route ", ip, ": ", failure(r)));
  }
  for (const char* net : kHalfDefaults) {
    run("route", {"-n", "delete", "-net", net, "-interface", c.ifName});
    r = run("route", {"-n", "add", "-net", net, "-interface", c.ifName});
    if (r.err) return base::Error(base::cat("default route ", net, ": ", failure(r)));
  }
  return applyDNS(c.dns, c.physIf);
}

void DarwinNetwork::revertNetwork(const netConfig& c) {
  for (const char* net : kHalfDefaults) {
    run("route", {"-n", "delete", "-net", net, "-interface", c.ifName});
  }
  for (const auto& ip : c.serverIPs) run("route", {"-n", "delete", "-host", ip, c.physGW});
  restoreDNS();
}

std::string DarwinNetwork::primaryService(const std::string& ifName) {
  base::RunOutput r = run("networksetup", {"-listnetworkserviceorder"});
  if (r.err) return "";
  auto lines = splitLines(r.output);
  const std::string needle = base::cat("Device: ", ifName, ")");
  // The listing puts each service's "(N) Name" line right above its "(Hardware Port: …,
  // Device: enX)" line.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find(needle) == std::string_view::npos) continue;
    std::string_view prev = lines[i - 1];
    size_t p = prev.find(") ");
    if (p == std::string_view::npos) continue;
    return std::string(trimSpace(prev.substr(p + 2)));
  }
  return "";
}

std::vector<std::string> DarwinNetwork::currentDNS(const std::string& service) {
  base::RunOutput r = run("networksetup", {"-getdnsservers", service});
  if (r.err) return {};
  std::vector<std::string> out;
  for (std::string_view line : splitLines(r.output)) {
    line = trimSpace(line);
    // With no manual servers the tool answers with one sentence instead of addresses.
    if (line.empty() || line.find("aren't any") != std::string_view::npos) continue;
    out.emplace_back(line);
  }
  return out;
}

base::Status DarwinNetwork::applyDNS(const std::vector<std::string>& dns,
                                     const std::string& physIf) {
  std::string service = primaryService(physIf);
  if (service.empty()) {
    log_(base::cat("net: no primary service for ", base::quote(physIf),
                   " — skipping DNS override"));
    return base::ok();
  }
  std::string saved;
  {
    std::lock_guard<std::mutex> lock(savedDNSMu_);
    savedDNS_[service] = currentDNS(service);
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
