#include "vlessmini/relay/bypass_route.h"

namespace vlessmini {

void BypassAddresses::learn(uint32_t address, std::string_view name, std::chrono::seconds ttl,
                            Clock::time_point now) {
  if (ttl.count() <= 0) return;
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) makeRoom(now);
    entries_.emplace(address, Entry{std::string(name), now + ttl});
    return;
  }
  it->second.name.assign(name);
  it->second.until = now + ttl;
}

std::optional<std::string_view> BypassAddresses::nameOf(uint32_t address,
                                                        Clock::time_point now) const {
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.until <= now) return std::nullopt;
  return std::string_view(it->second.name);
}

void BypassAddresses::makeRoom(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second.until <= now; });
  if (entries_.size() < kMaxEntries) return;
  auto soonest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.until < soonest->second.until) soonest = it;
  }
  entries_.erase(soonest);
}

std::optional<BypassChoice> bypassByAddress(const bypass::RuleSet& rules,
                                            const BypassAddresses& learned, uint32_t address) {
  if (auto way = rules.matchAddress(address)) return BypassChoice{*way, BypassReason::Network};
  if (auto name = learned.nameOf(address)) {
    if (auto way = rules.matchName(*name)) return BypassChoice{*way, BypassReason::Learned};
  }
  return std::nullopt;
}

std::string parseHTTPHost(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // A request line: a method of capital letters, a space.
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos || sp == 0 || sp > 16) return "";
  for (size_t i = 0; i < sp; ++i) {
    if (text[i] < 'A' || text[i] > 'Z') return "";
  }
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos || text.substr(0, eol).find(" HTTP/1.") == std::string_view::npos) {
    return "";
  }
  size_t pos = eol + 2;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) return "";  // cut short, or the header's end
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.size() < 5) continue;
    bool isHost = true;
    for (size_t i = 0; i < 4; ++i) {
      if ((line[i] | 0x20) != "host"[i]) isHost = false;
    }
    if (!isHost || line[4] != ':') continue;
    std::string_view v = line.substr(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.front() == '[') return "";  // IPv6 literals are not names
    if (auto colon = v.find(':'); colon != std::string_view::npos) v = v.substr(0, colon);
    if (v.size() > 253) return "";
    std::string host;
    for (char c : v) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
      if (!ok) return "";
      host += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return host;
  }
  return "";
}

}  // namespace vlessmini
