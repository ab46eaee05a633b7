// The parts of answering one intercepted DNS query that need no network: what is answered on the
// spot (short query, AAAA, blocked name, cache hit) and what must go upstream, then what to do
// with the upstream answer. The flow task does the exchange between the two and counts from the
// results (`dns_blocked` for Blocked, `dns_errors` when acceptUpstream refuses or the exchange
// fails).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "vlessmini/dns/dns_cache.h"

namespace vlessmini {

enum class DnsLocalKind {
  Drop,      // under 12 bytes: no answer, nothing counted
  NoData,    // AAAA: the empty answer (none when the query is cut), nothing counted or cached
  Blocked,   // a listed name with blocking on: the block answer (none when cut); count it
  Cached,    // answered from the cache with the query's own ID
  Upstream,  // send it to the DNS server, then acceptUpstream
};

struct DnsLocalAnswer {
  DnsLocalKind kind = DnsLocalKind::Drop;
  std::optional<base::Bytes> answer;  // what to send back to the app, if anything
  DnsClock::time_point noted{};       // when the cache was asked; Upstream stores with it
};

DnsLocalAnswer dnsAnswerLocally(base::ByteView query, bool adBlock, DnsCache& cache);

// An upstream answer that matches the query (dnsAnswerMatches) is given to the app as received:
// true. It is also cached (from `noted`) when `server` is one of the cache's trusted servers.
// Anything else is neither: false, and the lookup counts as failed.
bool dnsAcceptUpstream(base::ByteView query, base::ByteView answer, const std::string& server,
                       DnsClock::time_point noted, DnsCache& cache);

}  // namespace vlessmini
