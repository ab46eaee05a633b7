// The process-wide cache of upstream DNS answers. An entry is keyed by every byte of the query
// after its 12-byte header, so queries that differ only in ID or flags share it, and the DNS
// server a query was sent to does not matter. Entries answer for 60 s whatever the records' own
// lifetimes; the table is emptied whole when it holds more than 4096 entries. The cache outlives
// engines.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"

namespace vlessmini {

using DnsClock = std::chrono::steady_clock;

struct dnsEntry {
  base::Bytes resp;        // the whole answer as received, 12 bytes or more
  DnsClock::time_point exp;  // no longer answers from this time on
};

class DnsCache {
 public:
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr size_t kMaxEntries = 4096;

  using Now = std::function<DnsClock::time_point()>;
  explicit DnsCache(Now now = [] { return DnsClock::now(); });
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  DnsClock::time_point now() const { return now_(); }

  // A copy of the entry for this query, if one answers at `noted`, carrying the query's own ID.
  std::optional<base::Bytes> lookup(base::ByteView query, DnsClock::time_point noted);
  // Stores a copy of `answer` (12 bytes or more) for this query until `noted` plus 60 s,
  // emptying the table first when it holds more than 4096 entries.
  void store(base::ByteView query, base::ByteView answer, DnsClock::time_point noted);

  size_t size();
  void clear();

 private:
  static std::string key(base::ByteView query);

  Now now_;
  std::mutex dnsCacheMu;  // held for the table lookup and copy, or the store; never upstream
  std::unordered_map<std::string, dnsEntry> table_;
};

// The cache every engine of the process shares.
DnsCache& dnsCache();

}  // namespace vlessmini
