// GUI mode lives in a module of its own, a shared object beside the executable that only GUI mode
// loads: the window toolkit (GTK and WebKitGTK, or Cocoa and WebKit), the controller, and the
// control-plane and helper clients with their HTTP library and its whole chain. The root helper
// is the same executable and so maps none of them; the user still runs one executable.
//
// The module holds runGUI (gui_module_entry.cc) and exports one C entry, kGuiModuleEntry, of type
// GuiModuleEntry. It carries its own copies of the code both sides share (base, ipc records).
#pragma once

#include <string>

namespace app {

inline constexpr char kGuiModuleFile[] = "quorvantis-shell.so";
inline constexpr char kGuiModuleEntry[] = "quorvantis_gui_run";

// Runs GUI mode to its end and returns the process's exit status; a non-zero argument starts it
// with the window hidden (--hidden).
using GuiModuleEntry = int (*)(int hidden);

// The module's path: kGuiModuleFile in the folder of `executable`.
std::string guiModulePathBeside(const std::string& executable);

// GUI mode from the executable: loads the module beside the running executable and runs its
// entry. A module that cannot be found or loaded, or has no entry, is logged ("gui: %v") and
// ends with status 1. The module stays loaded for the life of the process.
int runGUIModule(bool hidden);

}  // namespace app
