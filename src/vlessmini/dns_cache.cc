#include "vlessmini/dns_cache.h"

#include "vlessmini/dns.h"

namespace vlessmini {

DnsCache::DnsCache(Now now) : now_(std::move(now)) {}

std::string DnsCache::key(base::ByteView query) {
  if (query.size() <= kDnsHeaderSize) return {};
  return std::string(reinterpret_cast<const char*>(query.data()) + kDnsHeaderSize,
                     query.size() - kDnsHeaderSize);
}

std::optional<base::Bytes> DnsCache::lookup(base::ByteView query, DnsClock::time_point noted) {
  if (query.size() < kDnsHeaderSize) return std::nullopt;
  std::string k = key(query);
  base::Bytes copy;
  {
    std::lock_guard<std::mutex> lock(dnsCacheMu);
    auto it = table_.find(k);
    if (it == table_.end() || !(noted < it->second.exp)) return std::nullopt;
    copy = it->second.resp;
  }
  copy[0] = query[0];
  copy[1] = query[1];
  return copy;
}

void DnsCache::store(base::ByteView query, base::ByteView answer, DnsClock::time_point noted) {
  if (query.size() < kDnsHeaderSize || answer.size() < kDnsHeaderSize) return;
  std::string k = key(query);
  dnsEntry e{base::Bytes(answer.begin(), answer.end()), noted + kLifetime};
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  if (table_.size() > kMaxEntries) table_ = {};
  table_.insert_or_assign(std::move(k), std::move(e));
}

size_t DnsCache::size() {
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  return table_.size();
}

void DnsCache::clear() {
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  table_ = {};
}

DnsCache& dnsCache() {
  static DnsCache cache;
  return cache;
}

}  // namespace vlessmini
