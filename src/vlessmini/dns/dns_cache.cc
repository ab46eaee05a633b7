#include "vlessmini/dns/dns_cache.h"

#include <algorithm>

#include <asio/ip/address_v4.hpp>

#include "vlessmini/dns/dns.h"

namespace vlessmini {

namespace {

// One text per address, so "010.0.0.1"-style spellings cannot slip past the list.
std::string canonicalV4(const std::string& text) {
  asio::error_code ec;
  auto a = asio::ip::make_address_v4(text, ec);
  return ec ? std::string() : a.to_string();
}

}  // namespace

DnsCache::DnsCache(Now now, size_t maxBytes) : now_(std::move(now)), maxBytes_(maxBytes) {}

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
  if (answer.size() > kMaxAnswer) return;
  std::string k = key(query);
  const size_t cost = k.size() + answer.size();
  DnsEntry e{base::Bytes(answer.begin(), answer.end()), noted + kLifetime};
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  // A table over its count is emptied before anything else, a re-stored key included, so it never
  // holds more than one entry beyond the limit.
  if (table_.size() > kMaxEntries) {
    table_ = {};
    bytes_ = 0;
  }
  if (auto old = table_.find(k); old != table_.end()) {
    bytes_ -= old->first.size() + old->second.resp.size();
    table_.erase(old);
  }
  if (bytes_ + cost > maxBytes_) {
    table_ = {};
    bytes_ = 0;
  }
  table_.emplace(std::move(k), std::move(e));
  bytes_ += cost;
}

void DnsCache::setTrustedServers(const std::vector<std::string>& servers) {
  std::vector<std::string> list;
  for (const auto& s : servers) {
    if (auto c = canonicalV4(s); !c.empty()) list.push_back(std::move(c));
  }
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  trusted_ = std::move(list);
}

bool DnsCache::trusted(const std::string& server) {
  std::string c = canonicalV4(server);
  if (c.empty()) return false;
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  return std::find(trusted_.begin(), trusted_.end(), c) != trusted_.end();
}

std::vector<std::string> DnsCache::trustedServers() {
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  return trusted_;
}

size_t DnsCache::dropExpired() {
  const DnsClock::time_point at = now_();
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  size_t gone = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    if (at < it->second.exp) {
      ++it;
      continue;
    }
    bytes_ -= it->first.size() + it->second.resp.size();
    it = table_.erase(it);
    ++gone;
  }
  return gone;
}

size_t DnsCache::bytes() {
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  return bytes_;
}

size_t DnsCache::size() {
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  return table_.size();
}

void DnsCache::clear() {
  std::lock_guard<std::mutex> lock(dnsCacheMu);
  table_ = {};
  bytes_ = 0;
}

}  // namespace vlessmini
