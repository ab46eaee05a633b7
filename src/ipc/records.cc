#include "ipc/records.h"

#include "base/format.h"

namespace ipc {

using base::Json;

Json toJson(const session::Params& p) {
  Json j = Json::object();
  j["host"] = p.host;
  j["port"] = p.port;
  j["uuid"] = p.uuid;
  j["public_key"] = p.publicKey;
  j["short_id"] = p.shortID;
  j["server_name"] = p.serverName;
  j["mtu"] = p.mtu;
  j["dns"] = p.dns.empty() ? Json(nullptr) : Json(p.dns);
  j["ad_block"] = p.adBlock;
  j["kill_switch"] = p.killSwitch;
  j["allow_lan"] = p.allowLAN;
  if (!p.bypass.empty()) j["bypass"] = toJson(p.bypass);
  if (p.stayConnected) j["stay_connected"] = true;
  return j;
}

Json toJson(const session::Bypass& b) {
  Json j = Json::object();
  j["domains"] = b.domains;
  j["networks"] = b.networks;
  j["tunnel_domains"] = b.tunnelDomains;
  j["tunnel_networks"] = b.tunnelNetworks;
  return j;
}

Json toJson(const StatusResponse& s) {
  Json j = Json::object();
  j["state"] = s.state;
  j["since"] = s.since;
  j["rx_bytes"] = s.rxBytes;
  j["tx_bytes"] = s.txBytes;
  j["stats"] = s.stats;
  if (s.blocked) j["blocked"] = true;
  if (!s.health.empty()) j["health"] = s.health;
  if (s.restored) j["restored"] = true;
  return j;
}

Json okJson() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

namespace {

// The lists of a "bypass" object, Strict: a value that is not a list of strings is an error.
std::optional<base::Error> readBypass(const Json& j, session::Bypass& b) {
  base::FieldReader r(j, base::FieldReader::Mode::Strict);
  r.field("domains", b.domains)
      .field("networks", b.networks)
      .field("tunnel_domains", b.tunnelDomains)
      .field("tunnel_networks", b.tunnelNetworks);
  return r.error();
}

}  // namespace

base::Result<session::Bypass> decodeBypass(std::string_view text) {
  auto parsed = base::parseStrict(text);
  if (!parsed) return parsed.error();
  session::Bypass b;
  if (auto err = readBypass(*parsed, b)) return *err;
  return b;
}

base::Result<session::Params> decodeParams(std::string_view text) {
  auto parsed = base::parseStrict(text);
  if (!parsed) return parsed.error();
  session::Params p;
  base::FieldReader r(*parsed, base::FieldReader::Mode::Strict);
  r.field("host", p.host)
      .field("port", p.port)
      .field("uuid", p.uuid)
      .field("public_key", p.publicKey)
      .field("short_id", p.shortID)
      .field("server_name", p.serverName)
      .field("mtu", p.mtu)
      .field("dns", p.dns)
      .field("ad_block", p.adBlock)
      .field("kill_switch", p.killSwitch)
      .field("allow_lan", p.allowLAN)
      .field("stay_connected", p.stayConnected);
  if (r.error()) return *r.error();
  if (auto it = parsed->find("bypass"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Error(base::cat("json: cannot unmarshal ", base::jsonTypeName(*it),
                                   " into field \"bypass\" of type object"));
    }
    if (auto err = readBypass(*it, p.bypass)) return *err;
  }
  return p;
}

base::Result<StatusResponse> decodeStatus(std::string_view text) {
  auto parsed = base::parseStrict(text);
  if (!parsed) return parsed.error();
  StatusResponse s;
  base::FieldReader r(*parsed, base::FieldReader::Mode::Strict);
  r.field("state", s.state)
      .field("since", s.since)
      .field("rx_bytes", s.rxBytes)
      .field("tx_bytes", s.txBytes)
      .field("stats", s.stats)
      .field("blocked", s.blocked)
      .field("health", s.health)
      .field("restored", s.restored);
  if (r.error()) return *r.error();
  return s;
}

}  // namespace ipc
