// The engine's cache of upstream DNS answers. An entry is keyed by every byte of the query
// after its 12-byte header, so queries that differ only in ID or flags share it. Only answers of
// the session's own DNS servers (the trusted servers, those the machine's resolver points at) are
// stored, and they are shared between those servers; an answer from any other server a local
// process chose to ask is relayed but never stored, so it cannot be served to other apps.
// Entries answer for 60 s whatever the records' own lifetimes; answers over 4 KiB are not stored,
// and the table is emptied whole when it holds more than 4096 entries or would pass its byte
// budget. The cache is the engine's and outlives its runs. Lifetimes are judged by the sleep-counting clock: an
// answer stored before the machine slept is as old as the night was long.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/sleep_clock.h"

namespace vlessmini {

using DnsClock = base::SleepClock;

struct DnsEntry {
  base::Bytes resp;        // the whole answer as received, 12 bytes or more
  DnsClock::time_point exp;  // no longer answers from this time on
};

class DnsCache {
 public:
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxAnswer = 4096;        // larger answers are relayed, not stored
  static constexpr size_t kMaxBytes = 2u << 20;     // keys and answers together

  using Now = std::function<DnsClock::time_point()>;
  explicit DnsCache(Now now = base::realSleepClock(), size_t maxBytes = kMaxBytes);
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  DnsClock::time_point now() const { return now_(); }

  // A copy of the entry for this query, if one answers at `noted`, carrying the query's own ID.
  std::optional<base::Bytes> lookup(base::ByteView query, DnsClock::time_point noted);
  // Stores a copy of `answer` (12 bytes to 4 KiB) for this query until `noted` plus 60 s,
  // emptying the table first when it holds more than 4096 entries or the copy would pass the
  // byte budget.
  void store(base::ByteView query, base::ByteView answer, DnsClock::time_point noted);

  // The session's DNS servers (IPv4 literals); replaces the earlier list. Empty: none trusted.
  void setTrustedServers(const std::vector<std::string>& servers);
  bool trusted(const std::string& server);
  std::vector<std::string> trustedServers();

  // Removes the entries that no longer answer at now(); gives how many went. After a wake, so
  // the night's dead answers do not hold memory until the table fills.
  size_t dropExpired();

  size_t size();
  size_t bytes();
  void clear();

 private:
  static std::string key(base::ByteView query);

  Now now_;
  const size_t maxBytes_;
  std::mutex dnsCacheMu;  // held for the table lookup and copy, or the store; never upstream
  std::unordered_map<std::string, DnsEntry> table_;
  size_t bytes_ = 0;  // keys and answers of table_
  std::vector<std::string> trusted_;
};

}  // namespace vlessmini
