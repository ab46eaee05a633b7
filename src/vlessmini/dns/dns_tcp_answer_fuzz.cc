// Arbitrary bytes from a DNS server's TCP stream through the answer reader, cut into reads of a
// size the input chooses, then the answer through the upstream checks and the cache.
//
// Input: 1 byte of read size (0: the whole stream at once), 2 bytes of query length, the query,
// then the stream.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vlessmini/dns/dns.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/dns/dns_lookup.h"
#include "vlessmini/dns/dns_over_tcp.h"

using namespace vlessmini;

namespace {

constexpr char kServer[] = "10.0.0.53";

// The answer read from `stream` in reads of `step` bytes; nothing when the stream ends first or
// the reader refuses it (then `failed` is set).
std::optional<base::Bytes> readAnswer(base::ByteView stream, size_t step, bool& failed) {
  DnsTcpAnswerReader reader;
  failed = false;
  while (!stream.empty()) {
    const size_t n = step == 0 ? stream.size() : std::min(step, stream.size());
    auto got = reader.take(stream.first(n));
    stream = stream.subspan(n);
    if (!got.ok()) {
      failed = true;
      return std::nullopt;
    }
    if (got.value()) return std::move(got.value());
  }
  return std::nullopt;
}

void checkAnswer(base::ByteView query, base::ByteView answer) {
  DnsCache cache([] { return DnsClock::time_point(std::chrono::seconds(1)); });
  cache.setTrustedServers({kServer});
  const DnsClock::time_point noted = cache.now();
  const bool matches = dnsAnswerMatches(query, answer);
  // An untrusted server's answer is relayed when it matches, never stored.
  if (dnsAcceptUpstream(query, answer, "192.0.2.1", noted, cache) != matches) __builtin_trap();
  if (cache.size() != 0) __builtin_trap();
  if (dnsAcceptUpstream(query, answer, kServer, noted, cache) != matches) __builtin_trap();
  const bool kept = matches && answer.size() <= DnsCache::kMaxAnswer;
  if (cache.size() != (kept ? 1u : 0u)) __builtin_trap();
  if (cache.bytes() > (kept ? answer.size() + query.size() : 0)) __builtin_trap();
  if (!kept) return;
  // The kept answer is what a repeat of the query gets, with its own ID, and it still matches.
  base::Bytes again(query.begin(), query.end());
  again[0] ^= 0x5a;
  auto hit = cache.lookup(again, noted);
  if (!hit || hit->size() != answer.size() || (*hit)[0] != again[0] || (*hit)[1] != again[1]) {
    __builtin_trap();
  }
  if (!std::equal(hit->begin() + 2, hit->end(), answer.begin() + 2)) __builtin_trap();
  if (!dnsAnswerMatches(again, *hit)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t step = data[0];
  const size_t queryLen = static_cast<size_t>(data[1] << 8 | data[2]);
  if (queryLen > size - 3) return 0;
  const base::ByteView query(data + 3, queryLen);
  const base::ByteView stream(data + 3 + queryLen, size - 3 - queryLen);

  bool failed = false, failedWhole = false;
  auto answer = readAnswer(stream, step, failed);
  auto whole = readAnswer(stream, 0, failedWhole);
  // How the stream is cut into reads changes nothing.
  if (answer != whole || failed != failedWhole) __builtin_trap();
  if (stream.size() >= 2) {
    const size_t announced = static_cast<size_t>(stream[0] << 8 | stream[1]);
    const bool complete = stream.size() - 2 >= announced;
    if (answer.has_value() != complete || failed) __builtin_trap();
    if (answer && !std::equal(answer->begin(), answer->end(), stream.begin() + 2,
                              stream.begin() + 2 + static_cast<ptrdiff_t>(announced))) {
      __builtin_trap();
    }
    if (answer && answer->size() != announced) __builtin_trap();
  } else if (answer || failed) {
    __builtin_trap();
  }

  // The query framed for the server reads back as itself.
  if (auto framed = frameDnsQuery(query); framed.ok()) {
    bool bad = false;
    auto back = readAnswer(*framed, step, bad);
    if (!back || bad || !std::equal(back->begin(), back->end(), query.begin(), query.end())) {
      __builtin_trap();
    }
  }

  if (answer) checkAnswer(query, *answer);
  return 0;
}
