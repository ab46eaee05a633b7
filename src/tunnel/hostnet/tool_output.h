// Reading what the system tools print about routes and DNS: iproute2's `ip route show` and the
// resolver file on Linux; `route -n get`, `netstat -rn`, `networksetup`, `scutil --dns` and
// `ipconfig getoption` on macOS. Pure
// functions over the text, built on every platform; running the tools is the networks' work
// (net_linux, net_darwin). Output that does not look as expected gives empty results, never an
// error: the callers then fall back or report that nothing was found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tunnel/hostnet/net.h"

namespace tunnel {

// One next hop of `ip route show`. A multipath route prints its next hops on indented "nexthop"
// lines below the route line; each becomes a hop with the route's destination. Lines without a
// "dev" give none.
struct RouteHop {
  std::string dest;
  std::string via;  // empty for a route without a gateway
  std::string dev;
};
std::vector<RouteHop> parseIPRoutes(std::string_view output);

// Whether a resolver file sends the machine's queries to systemd-resolved's stub: a "nameserver"
// line naming 127.0.0.53 or 127.0.0.54.
bool namesResolvedStub(std::string_view resolvConf);

// `route -n get default`: the texts of its "gateway:" and "interface:" lines, each empty when
// the line is missing.
Gateway parseRouteGet(std::string_view output);

// `netstat -rn -f inet`: the default route with an IPv4 gateway, the first on an en interface,
// else the first of any; both texts empty when there is none.
Gateway physicalDefaultFromNetstat(std::string_view output);

// `netstat -rn -f inet`: the utun interface of a route that takes all traffic (the default
// route, or one of the two half-default routes, printed as 0/1 and 128.0/1), or an empty text.
std::string otherVPNFromNetstat(std::string_view output);

// `networksetup -listnetworkserviceorder`: the name of the service on device `ifName` (the
// "(N) Name" line above its "(Hardware Port: …, Device: ifName)" line), or an empty text.
std::string serviceForDevice(std::string_view listing, std::string_view ifName);

// `networksetup -getdnsservers`: the servers set by hand, one a line; none when the tool answers
// that there are none.
std::vector<std::string> parseDNSServers(std::string_view output);

// Whether a DNS server's address is one a socket bound to the physical interface can ask: an
// IPv4 literal, not on loopback (a local forwarder sends elsewhere) and not 0.0.0.0.
bool usableNetworkResolver(std::string_view address);

// `scutil --dns`: the name servers the system asks for any name on interface `ifName`, those of
// the resolvers whose "if_index" line names it ("if_index : 6 (en0)") and that have no "domain"
// line (a resolver for one domain, such as "local", answers nothing else). Both sections, the
// resolvers and those for scoped queries, in the order printed, without duplicates; only usable
// ones (above).
std::vector<std::string> resolversFromScutilDNS(std::string_view output, std::string_view ifName);

// `ipconfig getoption IF domain_name_server`: the first DNS server of the interface's DHCP lease
// when it is usable (above); empty otherwise (no lease, no such option).
std::string resolverFromIpconfig(std::string_view output);

}  // namespace tunnel
