// Arbitrary text as the output of every system tool the network code reads: `ip route show`, a
// resolver file, `route -n get`, `netstat -rn` (the physical default route and another VPN's
// routes), `networksetup`, `scutil --dns`, `ipconfig getoption`. Whatever the parsers give back
// must be a clean piece of that text: present in it, without line breaks, and without the blanks
// the parser says it drops.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip_literal.h"
#include "tunnel/hostnet/text_lines.h"
#include "tunnel/hostnet/tool_output.h"

using namespace tunnel;

namespace {

// A piece of `text` on one line, with no white space at either end (nor inside, for a field).
void checkPiece(std::string_view text, std::string_view piece, bool field) {
  if (piece.empty()) return;
  if (text.find(piece) == std::string_view::npos) __builtin_trap();
  if (piece.find('\n') != std::string_view::npos) __builtin_trap();
  if (trimSpace(piece).size() != piece.size()) __builtin_trap();
  if (field && splitFields(piece).size() != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lines = splitLines(text).size();

  auto hops = parseIPRoutes(text);
  if (hops.size() > lines) __builtin_trap();
  for (const auto& h : hops) {
    if (h.dev.empty()) __builtin_trap();
    checkPiece(text, h.dest, true);
    checkPiece(text, h.via, true);
    checkPiece(text, h.dev, true);
  }

  if (namesResolvedStub(text) && (text.find("nameserver") == std::string_view::npos ||
                                  text.find("127.0.0.5") == std::string_view::npos)) {
    __builtin_trap();
  }

  Gateway routeGet = parseRouteGet(text);
  checkPiece(text, routeGet.gateway, false);
  checkPiece(text, routeGet.ifName, false);

  Gateway table = physicalDefaultFromNetstat(text);
  if (table.gateway.empty() != table.ifName.empty()) __builtin_trap();
  if (!table.gateway.empty() && !base::isIPv4(table.gateway)) __builtin_trap();
  checkPiece(text, table.gateway, true);
  checkPiece(text, table.ifName, true);

  std::string other = otherVPNFromNetstat(text);
  if (!other.empty() && !startsWith(other, "utun")) __builtin_trap();
  checkPiece(text, other, true);

  for (std::string_view ifName : {"en0", "bridge0"}) {
    checkPiece(text, serviceForDevice(text, ifName), false);
  }

  // The resolvers of `scutil --dns` and `ipconfig getoption`: usable IPv4 literals of the text,
  // each once.
  for (std::string_view ifName : {"en0", "bridge0"}) {
    auto resolvers = resolversFromScutilDNS(text, ifName);
    for (size_t i = 0; i < resolvers.size(); ++i) {
      if (!usableNetworkResolver(resolvers[i])) __builtin_trap();
      checkPiece(text, resolvers[i], true);
      for (size_t k = 0; k < i; ++k) {
        if (resolvers[k] == resolvers[i]) __builtin_trap();
      }
    }
  }
  std::string leased = resolverFromIpconfig(text);
  if (!leased.empty() && !usableNetworkResolver(leased)) __builtin_trap();
  checkPiece(text, leased, true);

  auto servers = parseDNSServers(text);
  if (servers.size() > lines) __builtin_trap();
  for (const auto& s : servers) {
    if (s.empty()) __builtin_trap();
    checkPiece(text, s, false);
  }
  return 0;
}
