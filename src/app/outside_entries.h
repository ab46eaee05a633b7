// The desktop entries of apps the user keeps outside the tunnel (Linux): for each picked entry of
// the installed applications, a variant "Name (outside VPN)" in the user's applications folder
// that starts the same command through `quorvantis --outside --`. Text work and folder scans
// only (std::filesystem); the desktop entry format is the freedesktop.org one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace app {

// The key that marks a variant as ours, so that it is never offered as an app to pick.
inline constexpr char kOutsideEntryKey[] = "X-Quorvantis-Outside";
// A variant's file name: this prefix and the original's desktop file id.
inline constexpr char kOutsideEntryPrefix[] = "quorvantis-outside-";

struct DesktopApp {
  std::string id;    // the desktop file id: "firefox-esr.desktop", "kde-okular.desktop"
  std::string name;  // its Name
  bool operator==(const DesktopApp&) const = default;
};

// The application an entry's text describes: its [Desktop Entry] group has Type=Application, a
// Name and an Exec, is neither NoDisplay nor Hidden, and is not a variant of ours.
std::optional<DesktopApp> desktopAppOf(std::string_view text, const std::string& id);

// The variant of the entry `text` that starts it outside the tunnel through `launcher` (the
// absolute path of the quorvantis executable): the same name with " (outside VPN)" (Russian
// names: " (вне VPN)"), icon, categories and MIME types, its Exec prefixed by the launcher,
// without D-Bus activation or actions (either would start the program beside the launcher).
base::Result<std::string> outsideVariant(std::string_view text, const std::string& launcher);

// The folders of the installed applications, most important first: $XDG_DATA_HOME/applications
// (else ~/.local/share/applications), then each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share) with "/applications".
using EnvGet = std::optional<std::string> (*)(const char* name);
std::vector<std::string> applicationFolders(EnvGet env);
// The user's own applications folder, where the variants go (the first of the above).
std::string userApplicationsFolder(EnvGet env);

// Every app of the folders, by id (the first folder's entry wins), sorted by name.
std::vector<DesktopApp> installedApps(const std::vector<std::string>& folders);

// Writes the variant of the app `id` (found in `folders`) into `userFolder`; an error when the
// app is not installed or the file cannot be written.
base::Status writeOutsideEntry(const std::vector<std::string>& folders,
                               const std::string& userFolder, const std::string& id,
                               const std::string& launcher);
// Removes the variant of `id`; nothing happens when there is none.
base::Status removeOutsideEntry(const std::string& userFolder, const std::string& id);

}  // namespace app
