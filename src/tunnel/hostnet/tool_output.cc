/*
 * Turns the printed text of routing and DNS tools into hops, gateways, interface names and server
 * addresses. Each parser walks the lines, splits them into fields or key and value, and passes
 * over what it does not recognise. They keep no state between calls and return copies, so results
 * outlive the text passed in. The DNS parsers for `scutil` and `ipconfig` share one test of which
 * addresses are usable.
 */
#include "tunnel/hostnet/tool_output.h"

#include <algorithm>

#include "base/format.h"
#include "base/ip_literal.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

// The Netif column of a `netstat -rn` route line: the last field, unless that is the Expire
// column (a count of seconds, or "!" for a route that never expires but was cloned).
std::string_view netifOf(const std::vector<std::string_view>& f) {
  // Reads from the right and stops at the fourth field, so destination, gateway and flags are
  // never taken for an interface. With "en0 1183" at the end, 1183 is all digits and en0 is
  // returned.
  for (size_t i = f.size(); i > 3; --i) {
    std::string_view v = f[i - 1];
    bool expire = v == "!" || v.find_first_not_of("0123456789") == std::string_view::npos;
    if (!expire) return v;
  }
  return {};
}

}  // namespace

std::vector<RouteHop> parseIPRoutes(std::string_view output) {
  std::vector<RouteHop> hops;
  std::string dest;
  for (std::string_view line : splitLines(output)) {
    auto f = splitFields(line);
    if (f.empty()) continue;
    if (f[0] != "nexthop") dest = std::string(f[0]);
    RouteHop h;
    h.dest = dest;
    // Stopping one field early means a keyword at the end of the line is never read past.
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") {
        h.via = std::string(f[i + 1]);
      } else if (f[i] == "dev") {
        h.dev = std::string(f[i + 1]);
      }
    }
    // The head line of a multipath route has no device, so it only sets the destination.
    if (!h.dev.empty()) hops.push_back(std::move(h));
  }
  return hops;
}

bool namesResolvedStub(std::string_view resolvConf) {
  for (std::string_view line : splitLines(resolvConf)) {
    auto f = splitFields(line);
    if (f.size() >= 2 && f[0] == "nameserver" && (f[1] == "127.0.0.53" || f[1] == "127.0.0.54")) {
      return true;
    }
  }
  return false;
}

Gateway parseRouteGet(std::string_view output) {
  Gateway g;
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    if (startsWith(line, "gateway:")) {
      g.gateway = std::string(trimSpace(line.substr(8)));
    } else if (startsWith(line, "interface:")) {
      g.ifName = std::string(trimSpace(line.substr(10)));
    }
  }
  return g;
}

Gateway physicalDefaultFromNetstat(std::string_view output) {
  Gateway first;
  for (std::string_view line : splitLines(output)) {
    auto f = splitFields(line);
    // A gateway such as link#17 is not an IPv4 address, so that route is passed over.
    if (f.size() < 4 || f[0] != "default" || !base::isIPv4(f[1])) continue;
    std::string_view ifName = netifOf(f);
    if (ifName.empty()) continue;
    if (ifName.size() >= 2 && startsWith(ifName, "en")) {
      return Gateway{std::string(f[1]), std::string(ifName)};
    }
    // Kept only as a fallback, since a later en route still wins: bridge100 listed before en0
    // gives en0.
    if (first.gateway.empty()) first = Gateway{std::string(f[1]), std::string(ifName)};
  }
  return first;
}

std::string otherVPNFromNetstat(std::string_view output) {
  for (std::string_view line : splitLines(output)) {
    auto f = splitFields(line);
    // Many VPNs leave the default route alone and add the two half-default routes: they take all
    // traffic just the same.
    bool catchAll = !f.empty() && (f[0] == "default" || f[0] == "0/1" || f[0] == "128.0/1");
    // The gateway is not checked here, so a default route through link#17 on utun5 counts.
    if (f.size() < 4 || !catchAll) continue;
    std::string_view ifName = netifOf(f);
    if (startsWith(ifName, "utun")) return std::string(ifName);
  }
  return "";
}

std::string serviceForDevice(std::string_view listing, std::string_view ifName) {
  auto lines = splitLines(listing);
  // The closing parenthesis keeps en1 from matching en10.
  const std::string needle = base::cat("Device: ", ifName, ")");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find(needle) == std::string_view::npos) continue;
    std::string_view prev = lines[i - 1];
    // The first ") " ends the order mark, so "(2) Wi-Fi" gives "Wi-Fi" and parentheses later in
    // the name stay.
    size_t p = prev.find(") ");
    if (p == std::string_view::npos) continue;
    return std::string(trimSpace(prev.substr(p + 2)));
  }
  return "";
}

std::vector<std::string> parseDNSServers(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    // With no manual servers the tool answers with one sentence instead of addresses.
    if (line.empty() || line.find("aren't any") != std::string_view::npos) continue;
    out.emplace_back(line);
  }
  return out;
}

bool usableNetworkResolver(std::string_view address) {
  auto v = base::ipv4Value(address);
  return v && (*v >> 24) != 127 && *v != 0;
}

std::vector<std::string> resolversFromScutilDNS(std::string_view output, std::string_view ifName) {
  std::vector<std::string> out;
  std::vector<std::string_view> servers;
  bool onIf = false, oneDomain = false, inResolver = false;
  // Servers are held until their block ends, because the "if_index" line that decides whether they
  // count is printed after them.
  auto endResolver = [&] {
    if (inResolver && onIf && !oneDomain) {
      for (std::string_view s : servers) {
        if (usableNetworkResolver(s) && std::find(out.begin(), out.end(), s) == out.end()) {
          out.emplace_back(s);
        }
      }
    }
    servers.clear();
    onIf = oneDomain = inResolver = false;
  };
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    if (startsWith(line, "resolver #") || startsWith(line, "DNS configuration")) {
      endResolver();
      inResolver = startsWith(line, "resolver #");
      continue;
    }
    // Splitting at the first colon leaves an IPv6 value such as fd00::1 whole.
    const size_t colon = line.find(':');
    if (!inResolver || colon == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, colon));
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (startsWith(key, "nameserver[")) {
      servers.push_back(value);
    } else if (key == "domain") {
      oneDomain = true;
    } else if (key == "if_index") {
      // "6 (en0)": the interface's name in parentheses after its index.
      const size_t open = value.find('(');
      const size_t close = value.rfind(')');
      // For "6 (en0)" the parentheses are at 2 and 6, so the 3 characters from 3 are compared.
      onIf = open != std::string_view::npos && close != std::string_view::npos && close > open &&
             value.substr(open + 1, close - open - 1) == ifName;
    }
  }
  // No header follows the last block, so it is closed here or its servers would be lost.
  endResolver();
  return out;
}

std::string resolverFromIpconfig(std::string_view output) {
  // The whole output must be one address once trimmed; anything more gives an empty text.
  const std::string_view line = trimSpace(output);
  return usableNetworkResolver(line) ? std::string(line) : std::string();
}

}  // namespace tunnel
