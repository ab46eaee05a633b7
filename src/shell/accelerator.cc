#include "shell/accelerator.h"

#include <cctype>
#include <string_view>

namespace shell {

std::string gtkAccelerator(const std::string& accelerator) {
  std::string mods;
  std::string_view rest = accelerator;
  while (true) {
    auto plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    std::string part;
    for (char c : rest.substr(0, plus)) part.push_back(static_cast<char>(std::tolower(c)));
    rest.remove_prefix(plus + 1);
    if (part == "cmdorctrl" || part == "cmd" || part == "command" || part == "ctrl" ||
        part == "control") {
      mods += "<Primary>";
    } else if (part == "shift") {
      mods += "<Shift>";
    } else if (part == "alt" || part == "option") {
      mods += "<Alt>";
    } else {
      return "";
    }
  }
  if (rest.empty()) return "";
  std::string key(rest);
  if (key.size() == 1) key[0] = static_cast<char>(std::tolower(key[0]));
  return mods + key;
}

const std::vector<EditAction>& editActions() {
  static const std::vector<EditAction> actions = {
      {"Undo", "cmdorctrl+z", "Undo"},
      {"Redo", "cmdorctrl+shift+z", "Redo"},
      {"Cut", "cmdorctrl+x", "Cut"},
      {"Copy", "cmdorctrl+c", "Copy"},
      {"Paste", "cmdorctrl+v", "Paste"},
      {"Paste and Match Style", "cmdorctrl+shift+alt+v", "PasteAsPlainText"},
      {"Delete", "", "Delete"},
      {"Select All", "cmdorctrl+a", "SelectAll"},
  };
  return actions;
}

}  // namespace shell
