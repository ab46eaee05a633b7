// The bypass rules in the form the engine decides with: which flows leave the machine directly
// and which go through the server.
//
// Built once from the lists of the connect record (or of a rule change) and then only read, from
// any thread: a built RuleSet never changes, a new one replaces it whole. Matching is a hash
// lookup per label suffix of a name (longest first) and per prefix length present in the
// networks (longest first): the most specific entry decides, and between a direct and a
// tunnel entry of the same suffix or network the tunnel entry wins. No entry matching means the
// tunnel. Pure: no threads, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "session/params.h"

namespace bypass {

enum class Way : uint8_t { Tunnel, Direct };

// Limits of one rule set: direct and tunnel entries together.
constexpr size_t kMaxDomains = 50000;
constexpr size_t kMaxNetworks = 20000;

// An IPv4 network; the address has no bits past the prefix.
struct Network {
  uint32_t address = 0;  // host order
  int prefix = 32;
  bool operator==(const Network&) const = default;
};

// "a.b.c.d/n" (n 0 to 32) or "a.b.c.d" (/32); bits past the prefix are cleared ("10.1.2.3/8" is
// 10.0.0.0/8). Anything else is an error saying what is wrong.
base::Result<Network> parseNetwork(std::string_view entry);

class RuleSet {
 public:
  // Checks every entry and the limits; the first bad entry is an error naming it and its list
  // ("bypass domains: \"a..b\": empty label"), and nothing is built.
  static base::Result<std::shared_ptr<const RuleSet>> Build(const session::Bypass& lists);

  // The way of a name as a query, a server name or a Host header carries it: compared without
  // regard to ASCII case, a trailing dot ignored. None when no entry matches.
  std::optional<Way> matchName(std::string_view name) const;
  // The way of an IPv4 address (host order), none when no network holds it.
  std::optional<Way> matchAddress(uint32_t address) const;

  // Whether any name entry says "direct": without one no name needs to be looked at.
  bool hasDirectNames() const { return directNames_ > 0; }
  bool empty() const { return names_.empty() && networks_.empty(); }
  size_t nameCount() const { return names_.size(); }
  size_t networkCount() const { return networks_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Way, Hash, std::equal_to<>> names_;
  // Key: address << 8 | prefix.
  std::unordered_map<uint64_t, Way> networks_;
  uint64_t prefixes_ = 0;  // bit n set: some network has prefix n (0..32 need 33 bits)
  size_t directNames_ = 0;
};

}  // namespace bypass
