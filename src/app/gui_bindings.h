// The controller's operations as the page calls them: one shell binding per operation, in the
// page's names, with the arguments converted from JSON (a wrong type rejects the call with a
// clear text) and the results turned into their JSON forms. Operations with no result resolve
// with null; an error result rejects with its text unchanged.
#pragma once

#include <vector>

#include "app/app.h"
#include "shell/shell.h"

namespace app {

// The bindings call into `app`, which must outlive the shell's run.
std::vector<shell::Binding> guiBindings(App& app);

}  // namespace app
