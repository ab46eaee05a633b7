#include "app/prefs.h"

#include <cstdlib>

namespace app {

base::Json toJSON(const Prefs& p) {
  base::Json j = base::Json::object();
  j["ad_block"] = p.adBlock;
  j["last_server_id"] = p.lastServerID;
  j["helper_port"] = p.helperPort;
  j["helper_token"] = p.helperToken;
  j["helper_version"] = p.helperVersion;
  j["install_id"] = p.installID;
  j["kill_switch"] = p.killSwitch;
  j["allow_lan"] = p.allowLAN;
  j["start_at_login"] = p.startAtLogin;
  j["connect_on_start"] = p.connectOnStart;
  j["stay_connected"] = p.stayConnected;
  j["bypass_remote"] = p.bypassRemote;
  j["bypass_user"] = toJSON(p.bypassUser);
  j["outside_apps"] = p.outsideApps;
  return j;
}

std::string encodePrefs(const Prefs& p) { return base::dumpIndented(toJSON(p), 2); }

void decodePrefs(std::string_view text, Prefs& p) {
  auto j = base::parseLenient(text);
  if (!j || !j->is_object()) return;
  base::FieldReader(*j)
      .field("ad_block", p.adBlock)
      .field("last_server_id", p.lastServerID)
      .field("helper_port", p.helperPort)
      .field("helper_token", p.helperToken)
      .field("helper_version", p.helperVersion)
      .field("install_id", p.installID)
      .field("kill_switch", p.killSwitch)
      .field("allow_lan", p.allowLAN)
      .field("start_at_login", p.startAtLogin)
      .field("connect_on_start", p.connectOnStart)
      .field("stay_connected", p.stayConnected)
      .field("bypass_remote", p.bypassRemote)
      .field("outside_apps", p.outsideApps)
      .custom("bypass_user", "[]BypassEntry", [&p](const base::Json& v) {
        auto list = decodeBypassEntries(v);
        if (list) p.bypassUser = std::move(*list);
        return list.has_value();
      });
}

std::string prefsPath() {
  return prefsPath([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace app
