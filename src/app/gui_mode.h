// GUI mode's fixed values: the window and the menu the shell runs with.
#pragma once

#include "app/app.h"
#include "app/background.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace app {

// The shell's options for the controller: title, sizes and background, the embedded page, the
// menu with the quit item and the Edit menu, the hooks, hide on close, the macOS title bar and
// appearance, and the bound operations. `instance` may be null. With `background` the run has
// the tray indicator and the notices, and `hidden` starts it with the window hidden.
shell::Options guiOptions(App& app, shell::SingleInstance* instance,
                          Background* background = nullptr, bool hidden = false);

}  // namespace app
