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
#include "base/result.h"
#include "session/params.h"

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

// The one written form of a site or a network, as the rules match it and the list shows it: a
// name in lower case with international labels as punycode, without "*." or a trailing dot; a
// network as "a.b.c.d/n" with the bits past the prefix cleared, a single host as "a.b.c.d". A
// value that is neither is an error naming it ("неверное имя сайта \"a..b\": empty label").
base::Result<std::string> normalizeBypassValue(BypassEntry::Kind kind, std::string_view value);

// The entries of `list` whose values are good, in their written form, each site or network once
// (the first of two wins); the others are dropped.
std::vector<BypassEntry> cleanBypassEntries(const std::vector<BypassEntry>& list);

// The connect record's rules: the service's list as direct entries when `remoteOn` (entries of it
// that are not a site or a network are left out, so a bad line in the service's list never keeps
// the user from connecting, and so are those past what the helper's limits leave beside the
// user's entries), then the user's entries by their way.
session::Bypass bypassRules(const std::optional<std::vector<std::string>>& remoteDomains,
                            const std::optional<std::vector<std::string>>& remoteNetworks,
                            bool remoteOn, const std::vector<BypassEntry>& user);

}  // namespace app
