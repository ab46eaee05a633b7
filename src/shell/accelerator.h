// Menu accelerators as the shell interface writes them ("cmdorctrl+q", "cmdorctrl+shift+z") and
// the standard Edit menu's actions, shared by the toolkit shells.
#pragma once

#include <string>
#include <vector>

namespace shell {

// The GTK form of an accelerator: "cmdorctrl+shift+z" gives "<Primary><Shift>z". Modifiers:
// cmdorctrl, cmd, command, ctrl, control (all the primary modifier off macOS), shift, alt,
// option. An empty text, an unknown modifier or a missing key give "".
std::string gtkAccelerator(const std::string& accelerator);

struct EditAction {
  const char* label;
  const char* accelerator;  // "" for none
  const char* command;      // the webview's editing command
};

// Undo, redo, cut, copy, paste, paste and match style, delete, select all.
const std::vector<EditAction>& editActions();

}  // namespace shell
