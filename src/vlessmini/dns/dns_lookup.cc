#include "vlessmini/dns/dns_lookup.h"

#include "vlessmini/dns/ad_domains.h"
#include "vlessmini/dns/dns.h"

namespace vlessmini {

DnsLocalAnswer dnsAnswerLocally(base::ByteView query, bool adBlock, DnsCache& cache) {
  DnsLocalAnswer out;
  if (query.size() < kDnsHeaderSize) return out;
  if (qtypeFromQuery(query) == kDnsTypeAAAA) {
    out.kind = DnsLocalKind::NoData;
    out.answer = dnsNoData(query);
    return out;
  }
  if (adBlock) {
    std::string name = qnameFromQuery(query);
    if (!name.empty() && isAdBlocked(name)) {
      out.kind = DnsLocalKind::Blocked;
      out.answer = dnsBlockResponse(query);
      return out;
    }
  }
  out.noted = cache.now();
  out.answer = cache.lookup(query, out.noted);
  out.kind = out.answer ? DnsLocalKind::Cached : DnsLocalKind::Upstream;
  return out;
}

bool dnsAcceptUpstream(base::ByteView query, base::ByteView answer, const std::string& server,
                       DnsClock::time_point noted, DnsCache& cache) {
  if (!dnsAnswerMatches(query, answer)) return false;
  if (cache.trusted(server)) cache.store(query, answer, noted);
  return true;
}

}  // namespace vlessmini
