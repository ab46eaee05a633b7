#include "bypass/rule_set.h"

#include <array>
#include <charconv>

#include "base/format.h"
#include "base/ip_literal.h"
#include "bypass/domain_name.h"

namespace bypass {

base::Result<Network> parseNetwork(std::string_view entry) {
  std::string_view addr = entry;
  int prefix = 32;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    std::string_view len = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
    if (len.empty() || len.size() > 2 || ec != std::errc() || end != len.data() + len.size() ||
        prefix < 0 || prefix > 32) {
      return base::Error("the prefix length must be a number from 0 to 32");
    }
  }
  auto value = base::ipv4Value(addr);
  if (!value) return base::Error("not an IPv4 network (a.b.c.d/n or a.b.c.d)");
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return Network{*value & mask, prefix};
}

base::Result<std::shared_ptr<const RuleSet>> RuleSet::Build(const session::Bypass& lists) {
  size_t domains = lists.domains.size() + lists.tunnelDomains.size();
  size_t networks = lists.networks.size() + lists.tunnelNetworks.size();
  if (domains > kMaxDomains) {
    return base::Error(base::cat("bypass: ", domains, " domains, at most ", kMaxDomains));
  }
  if (networks > kMaxNetworks) {
    return base::Error(base::cat("bypass: ", networks, " networks, at most ", kMaxNetworks));
  }
  auto set = std::make_shared<RuleSet>();
  set->names_.reserve(domains);
  set->networks_.reserve(networks);
  // Tunnel entries last: one of the same name or network replaces a direct one.
  struct NameList {
    const std::vector<std::string>& entries;
    const char* key;
    Way way;
  };
  for (const NameList& list : {NameList{lists.domains, "domains", Way::Direct},
                               NameList{lists.tunnelDomains, "tunnel_domains", Way::Tunnel}}) {
    for (const auto& entry : list.entries) {
      auto name = normalizeDomain(entry);
      if (!name) {
        return base::Error(base::cat("bypass ", list.key, ": ", base::quote(entry), ": ",
                                     name.error().message()));
      }
      set->names_.insert_or_assign(std::move(*name), list.way);
    }
  }
  for (const NameList& list : {NameList{lists.networks, "networks", Way::Direct},
                               NameList{lists.tunnelNetworks, "tunnel_networks", Way::Tunnel}}) {
    for (const auto& entry : list.entries) {
      auto net = parseNetwork(entry);
      if (!net) {
        return base::Error(base::cat("bypass ", list.key, ": ", base::quote(entry), ": ",
                                     net.error().message()));
      }
      set->networks_.insert_or_assign(uint64_t{net->address} << 8 | static_cast<uint64_t>(net->prefix),
                                      list.way);
      set->prefixes_ |= uint64_t{1} << net->prefix;
    }
  }
  for (const auto& [name, way] : set->names_) {
    if (way == Way::Direct) ++set->directNames_;
  }
  return std::shared_ptr<const RuleSet>(std::move(set));
}

std::optional<Way> RuleSet::matchName(std::string_view name) const {
  if (names_.empty()) return std::nullopt;
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::array<char, 253> buf;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  std::string_view lowered(buf.data(), name.size());
  // The whole name first, then each suffix after a dot: the first hit is the longest.
  size_t from = 0;
  while (true) {
    auto hit = names_.find(lowered.substr(from));
    if (hit != names_.end()) return hit->second;
    auto dot = lowered.find('.', from);
    if (dot == std::string_view::npos) return std::nullopt;
    from = dot + 1;
  }
}

std::optional<Way> RuleSet::matchAddress(uint32_t address) const {
  uint64_t left = prefixes_;
  while (left != 0) {
    int prefix = 63 - __builtin_clzll(left);
    left &= ~(uint64_t{1} << prefix);
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    auto hit = networks_.find(uint64_t{address & mask} << 8 | static_cast<uint64_t>(prefix));
    if (hit != networks_.end()) return hit->second;
  }
  return std::nullopt;
}

}  // namespace bypass
