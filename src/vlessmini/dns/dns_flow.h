// DNS flows: every datagram an app sends to port 53 is a query the engine answers itself, on the
// spot, from the cache, or over a stream of its own to the DNS server the app addressed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "netstack/udp_conn.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/relay/flow_env.h"

namespace vlessmini {

// Starts the flow's task and returns at once (it runs on the stack's packet path). `cache` is the
// engine's DNS cache, which outlives the run and so every flow of it.
void handleDNS(const std::shared_ptr<FlowEnv>& env, DnsCache& cache,
               std::shared_ptr<netstack::UdpConn> conn, std::string server);

// The DNS lookup of one query: the answer for the app, or none.
asio::awaitable<std::optional<base::Bytes>> dnsLookup(std::shared_ptr<FlowEnv> env,
                                                      DnsCache* cache, const std::string& server,
                                                      base::ByteView query);
// One query over a stream of its own to server:53, with the 2-byte length framing.
asio::awaitable<base::Result<base::Bytes>> dnsOverTCP(std::shared_ptr<FlowEnv> env,
                                                      const std::string& server,
                                                      base::ByteView query);

}  // namespace vlessmini
