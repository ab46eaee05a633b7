// The one symbol the window module exports; everything else in it is hidden.
#include <type_traits>

#include "shell/module.h"

extern "C" __attribute__((visibility("default"))) void quorvantis_shell_run(
    const shell::Options* options, base::Status* status) {
  *status = shell::Run(*options);
}

static_assert(std::is_same_v<decltype(&quorvantis_shell_run), shell::ModuleEntry>);
