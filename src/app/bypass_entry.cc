#include "app/bypass_entry.h"

#include <algorithm>

#include "base/format.h"
#include "bypass/domain_name.h"
#include "bypass/rule_set.h"

namespace app {
namespace {

const char* kindText(BypassEntry::Kind k) {
  return k == BypassEntry::Kind::Domain ? "domain" : "network";
}
const char* wayText(BypassEntry::Way w) {
  return w == BypassEntry::Way::Direct ? "direct" : "tunnel";
}

const std::string* textAt(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

base::Json toJSON(const BypassEntry& e) {
  base::Json j = base::Json::object();
  j["kind"] = kindText(e.kind);
  j["value"] = e.value;
  j["way"] = wayText(e.way);
  return j;
}

std::optional<BypassEntry> decodeBypassEntry(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::string* kind = textAt(j, "kind");
  const std::string* value = textAt(j, "value");
  const std::string* way = textAt(j, "way");
  if (kind == nullptr || value == nullptr || way == nullptr || value->empty()) return std::nullopt;
  BypassEntry e;
  if (*kind == "domain") {
    e.kind = BypassEntry::Kind::Domain;
  } else if (*kind == "network") {
    e.kind = BypassEntry::Kind::Network;
  } else {
    return std::nullopt;
  }
  if (*way == "direct") {
    e.way = BypassEntry::Way::Direct;
  } else if (*way == "tunnel") {
    e.way = BypassEntry::Way::Tunnel;
  } else {
    return std::nullopt;
  }
  e.value = *value;
  return e;
}

base::Json toJSON(const std::vector<BypassEntry>& list) {
  base::Json arr = base::Json::array();
  for (const auto& e : list) arr.push_back(toJSON(e));
  return arr;
}

std::optional<std::vector<BypassEntry>> decodeBypassEntries(const base::Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<BypassEntry> out;
  for (const auto& item : j) {
    if (auto e = decodeBypassEntry(item)) out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::string> normalizeBypassValue(BypassEntry::Kind kind, std::string_view value) {
  if (kind == BypassEntry::Kind::Domain) {
    auto name = bypass::normalizeDomain(value);
    if (!name) return base::Error::WrapText(base::cat("неверное имя сайта ", base::quote(value)), name.error());
    return name;
  }
  auto net = bypass::parseNetwork(value);
  if (!net) return base::Error::WrapText(base::cat("неверная сеть ", base::quote(value)), net.error());
  uint32_t a = net->address;
  std::string text = base::cat(a >> 24, ".", (a >> 16) & 0xff, ".", (a >> 8) & 0xff, ".", a & 0xff);
  if (net->prefix != 32) text = base::cat(text, "/", net->prefix);
  return text;
}

std::vector<BypassEntry> cleanBypassEntries(const std::vector<BypassEntry>& list) {
  std::vector<BypassEntry> out;
  for (const auto& e : list) {
    auto value = normalizeBypassValue(e.kind, e.value);
    if (!value) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || (o.kind == e.kind && o.value == *value);
    if (seen) continue;
    out.push_back(BypassEntry{e.kind, std::move(*value), e.way});
  }
  return out;
}

session::Bypass bypassRules(const std::optional<std::vector<std::string>>& remoteDomains,
                            const std::optional<std::vector<std::string>>& remoteNetworks,
                            bool remoteOn, const std::vector<BypassEntry>& user) {
  session::Bypass b;
  // The helper takes at most so many names and networks in all: the user's entries come first,
  // and the service's list fills what is left, so a long list never makes the helper refuse
  // every connect.
  size_t userDomains = 0, userNetworks = 0;
  for (const auto& e : user) (e.kind == BypassEntry::Kind::Domain ? userDomains : userNetworks)++;
  const size_t roomDomains = bypass::kMaxDomains - std::min(userDomains, bypass::kMaxDomains);
  const size_t roomNetworks = bypass::kMaxNetworks - std::min(userNetworks, bypass::kMaxNetworks);
  if (remoteOn) {
    for (const auto& d : remoteDomains.value_or(std::vector<std::string>{})) {
      if (b.domains.size() == roomDomains) break;
      if (auto v = normalizeBypassValue(BypassEntry::Kind::Domain, d)) b.domains.push_back(*v);
    }
    for (const auto& n : remoteNetworks.value_or(std::vector<std::string>{})) {
      if (b.networks.size() == roomNetworks) break;
      if (auto v = normalizeBypassValue(BypassEntry::Kind::Network, n)) b.networks.push_back(*v);
    }
  }
  for (const auto& e : user) {
    const bool direct = e.way == BypassEntry::Way::Direct;
    if (e.kind == BypassEntry::Kind::Domain) {
      (direct ? b.domains : b.tunnelDomains).push_back(e.value);
    } else {
      (direct ? b.networks : b.tunnelNetworks).push_back(e.value);
    }
  }
  return b;
}

}  // namespace app
