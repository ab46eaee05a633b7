// The user's choices and the installed helper's particulars, kept as one JSON file in the user's
// configuration folder, plus the install identity that names this installation in support tickets.
//
// Prefs is plain data: App guards it with its own lock and serialises its saves. The file is
// written whole to a temporary file in the same folder and renamed over the old one, so a crash or
// a full disk in the middle of a save never leaves a cut-off file that loses the helper's token or
// the install identity.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bypass_entry.h"
#include "base/json.h"
#include "base/result.h"

namespace app {

// The helper protocol version that this build's helper speaks: "2", the same requests as "1"
// over the Unix socket instead of a loopback port.
inline constexpr const char* kHelperVersion = "2";

struct Prefs {
  bool adBlock = false;       // "ad_block"
  int64_t lastServerID = 0;   // "last_server_id"
  int helperPort = 0;         // "helper_port": the loopback port of a version 1 helper; 0 since
  std::string helperToken;    // "helper_token"; empty: none made yet
  std::string helperVersion;  // "helper_version"
  std::string installID;      // "install_id"; empty until first needed
  bool killSwitch = false;    // "kill_switch": hold traffic back while the tunnel is down
  bool allowLAN = true;       // "allow_lan": the LAN stays reachable under the kill switch
  bool startAtLogin = false;  // "start_at_login": started hidden when the user logs in
  bool connectOnStart = false;  // "connect_on_start": connect to the last server at start
  // "stay_connected": the helper keeps the session across its restarts and the machine's; the
  // window connects again when a helper comes back without it.
  bool stayConnected = false;
  // "bypass_remote": the service's country list goes direct. On by default; it only counts
  // while the service sends a list.
  bool bypassRemote = true;
  // "bypass_user": the user's own exceptions, in the order added (bypass_entry.h has the form).
  std::vector<BypassEntry> bypassUser;
  // "outside_apps": the desktop file ids of the apps with an entry that starts them outside the
  // tunnel (Linux), in the order picked.
  std::vector<std::string> outsideApps;

  bool operator==(const Prefs&) const = default;
};

// Every key, in the file's order.
base::Json toJSON(const Prefs& p);
// The file's text: indented by two spaces, no line feed after the closing brace.
std::string encodePrefs(const Prefs& p);
// Takes what the text holds into `p`: a text that is not JSON changes nothing, unknown keys are
// ignored, and a key whose value has the wrong type leaves that field as it was. In
// "bypass_user" an entry that is not one is dropped and the others are kept.
void decodePrefs(std::string_view text, Prefs& p);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The file's path: the user's configuration folder (macOS: $HOME/Library/Application Support;
// Linux: $XDG_CONFIG_HOME, else $HOME/.config), then "Quorvantis/prefs.json". Without a
// configuration folder the home folder takes its place; without that too, the path is the
// relative "Quorvantis/prefs.json".
std::string prefsPath(const EnvLookup& env);
// The same from the process environment.
std::string prefsPath();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readPrefsFile(const std::string& path);
// Makes the missing folders (0700), writes `text` to a temporary file beside `path` and renames
// it over `path`. A new file gets mode 0600; a file that exists keeps its mode.
base::Status writePrefsFile(const std::string& path, const std::string& text);

}  // namespace app
