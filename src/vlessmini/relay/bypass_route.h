// The bypass decision for one flow, made once, before its dial: whether it leaves directly from
// the machine's own network or through the server. Inputs: the rule set in force (null: nothing
// bypasses), the addresses that DNS answers for names gave (BypassAddresses), and, for a TCP flow
// to port 443 or 80 whose address decides nothing, the server name its first bytes carry (TLS
// ClientHello server name, HTTP Host). Engine thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bypass/rule_set.h"

namespace vlessmini {

// Addresses learned from DNS answers, each with the name it answered and until when the answer
// holds (its TTL). Looked up by address; the way is asked of the rules in force at the time, so a
// rule change needs no sweep here. Bounded: at kMaxEntries, expired entries go first, then the
// entry closest to its end.
class BypassAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 16384;

  void learn(uint32_t address, std::string_view name, std::chrono::seconds ttl,
             Clock::time_point now = Clock::now());
  // The name a live answer gave `address` for, or none.
  std::optional<std::string_view> nameOf(uint32_t address, Clock::time_point now = Clock::now()) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    Clock::time_point until;
  };
  void makeRoom(Clock::time_point now);
  std::unordered_map<uint32_t, Entry> entries_;
};

// How a flow's way was found, for the counters.
enum class BypassReason : uint8_t { None, Network, Learned, ServerName };

struct BypassChoice {
  bypass::Way way = bypass::Way::Tunnel;
  BypassReason reason = BypassReason::None;
};

// The way by the address alone: a network entry decides; else an address learned for a name that
// an entry matches. None: the address says nothing (the name in the first bytes may).
std::optional<BypassChoice> bypassByAddress(const bypass::RuleSet& rules,
                                            const BypassAddresses& learned, uint32_t address);

// Whether a TCP flow whose address said nothing should have its first bytes read for a name.
inline bool bypassWantsName(const bypass::RuleSet& rules, uint16_t port) {
  return rules.hasDirectNames() && (port == 443 || port == 80);
}

// The Host of an HTTP/1.x request's first bytes (lower case, without a port), or "" when the
// bytes are not the start of such a request or hold no Host line. Pure.
std::string parseHTTPHost(std::span<const uint8_t> data);

}  // namespace vlessmini
