// The user's own exceptions to the tunnel, as the preferences keep them and the page edits them:
// a site (a domain name, which takes every name under it along) or an IPv4 network, each either
// sent "direct" (around the tunnel) or kept in the "tunnel" even where the service's country list
// would send it direct.
//
// JSON form, one object per entry, in the user's order:
//   {"kind": "domain" | "network", "value": "example.com" | "192.168.1.0/24", "way": "direct" | "tunnel"}
// An entry of any other shape is not an entry: decodeBypassEntry refuses it, and the preferences
// drop it and keep the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace app {

struct BypassEntry {
  enum class Kind { Domain, Network };
  enum class Way { Direct, Tunnel };

  Kind kind = Kind::Domain;
  std::string value;  // as the user gave it, already normalised by the page and the controller
  Way way = Way::Direct;

  bool operator==(const BypassEntry&) const = default;
};

base::Json toJSON(const BypassEntry& e);
// None unless `j` is an object with the three keys holding one of their texts (and a non-empty
// value); other keys are ignored.
std::optional<BypassEntry> decodeBypassEntry(const base::Json& j);

base::Json toJSON(const std::vector<BypassEntry>& list);
// The entries of a JSON list that decode, in order; anything but a list gives none.
std::optional<std::vector<BypassEntry>> decodeBypassEntries(const base::Json& j);

}  // namespace app
