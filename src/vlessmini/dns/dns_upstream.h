// Which DNS server a query that came through the tunnel is sent to. A query is normally asked of
// the server the app addressed, from the far side of the tunnel. A resolver address that means
// something only on the local network (the LAN's router or stub resolver: a private, link-local
// or shared-space address) means nothing there, so such queries go to the session's own DNS
// servers instead; public resolver addresses keep going where the app addressed them.
#pragma once

#include <string>
#include <vector>

namespace vlessmini {

// True for 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10 IPv4 literals.
bool isLocalScopeIPv4(const std::string& address);

// `addressed`, unless it is a local-scope address other than one of `sessionServers`: then the
// first of `sessionServers`. With no session servers, `addressed` as is.
std::string dnsUpstreamFor(const std::string& addressed,
                           const std::vector<std::string>& sessionServers);

}  // namespace vlessmini
