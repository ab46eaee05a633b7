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
  return j;
}

Json okJson() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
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
      .field("allow_lan", p.allowLAN);
  if (r.error()) return *r.error();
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
      .field("health", s.health);
  if (r.error()) return *r.error();
  return s;
}

}  // namespace ipc
