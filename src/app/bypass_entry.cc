#include "app/bypass_entry.h"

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

}  // namespace app
