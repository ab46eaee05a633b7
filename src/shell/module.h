// The window toolkit (GTK and WebKitGTK, or Cocoa and WebKit) lives in a module of its own, a
// shared object beside the executable that only GUI mode loads. The root helper is the same
// executable and so maps none of the toolkit's libraries.
//
// The module holds shell::Run (shell.h) and exports one C entry, kModuleEntry, of type
// ModuleEntry. Both sides are built from the same sources in the same build, so the options and
// the status pass between them as they are.
#pragma once

#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace shell {

inline constexpr char kModuleFile[] = "quorvantis-shell.so";
inline constexpr char kModuleEntry[] = "quorvantis_shell_run";

using ModuleEntry = void (*)(const Options* options, base::Status* status);

// The module's path: kModuleFile in the folder of `executable`.
std::string modulePathBeside(const std::string& executable);

// Loads the module at `path` and runs the window with `options` (see Run in shell.h). An error
// when the module cannot be loaded or has no entry; the module stays loaded for the life of the
// process.
base::Status RunModule(const std::string& path, const Options& options);

}  // namespace shell
