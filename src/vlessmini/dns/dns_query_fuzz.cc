// Arbitrary datagrams to port 53 through the query readers, the local answers and the cache.
#include <cstddef>
#include <cstdint>

#include "vlessmini/dns/ad_domains.h"
#include "vlessmini/dns/dns.h"
#include "vlessmini/dns/dns_lookup.h"

using namespace vlessmini;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView q(data, size);
  size_t end = questionNameEnd(q);
  (void)qtypeFromQuery(q);
  std::string name = qnameFromQuery(q);
  if (name.size() > size) __builtin_trap();
  (void)isAdBlocked(name);

  auto noData = dnsNoData(q);
  if (noData && (noData->size() != end + 5 || (*noData)[3] != 0x80)) __builtin_trap();
  auto blocked = dnsBlockResponse(q);
  if (blocked.has_value() != noData.has_value()) __builtin_trap();
  if (blocked) {
    size_t want = end + 5 + (qtypeFromQuery(q) == kDnsTypeA ? 16 : 0);
    if (blocked->size() != want) __builtin_trap();
  }

  DnsCache cache([] { return DnsClock::time_point(std::chrono::seconds(1)); });
  cache.setTrustedServers({"10.0.0.53"});
  for (bool adBlock : {false, true}) {
    auto local = dnsAnswerLocally(q, adBlock, cache);
    if (local.answer && (local.answer->size() < 12 || (*local.answer)[0] != q[0] ||
                         (*local.answer)[1] != q[1])) {
      __builtin_trap();
    }
    if (local.kind == DnsLocalKind::Upstream) {
      // The query with its response bit set stands in for its own answer: it matches, is
      // cached (when small enough), then given back from the cache.
      base::Bytes answer(q.begin(), q.end());
      answer[2] |= 0x80;
      if (!dnsAcceptUpstream(q, answer, "10.0.0.53", local.noted, cache)) __builtin_trap();
      auto again = dnsAnswerLocally(q, adBlock, cache);
      bool kept = size <= DnsCache::kMaxAnswer;
      if ((again.kind == DnsLocalKind::Cached) != kept) __builtin_trap();
      if (kept && *again.answer != answer) __builtin_trap();
    }
  }
  return 0;
}
