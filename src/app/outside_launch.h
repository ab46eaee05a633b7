// `quorvantis --outside -- PROGRAM ARGS…`: starts PROGRAM outside the tunnel. This process asks the
// helper (over its socket, with the token from the user's preferences) to put it into the group
// of programs outside the tunnel, then becomes PROGRAM with the same user and environment, so the
// program's first packet and every child's are already outside. When no session is up, or the
// helper cannot be asked, PROGRAM simply starts, with a line on standard error saying why.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace app {

// What the helper answered to a status line of HTTP/1.x ("HTTP/1.1 409 Conflict"): its code, or
// an error for a text that is not one.
base::Result<int> httpStatusOf(std::string_view statusLine);

// The token of the user's preferences file at `path`; an error when it has none.
base::Result<std::string> tokenFromPrefs(const std::string& path);

// Asks the helper at `socketPath` to move this process outside the tunnel. Gives false (and no
// error) when no session is up.
base::Result<bool> askOutside(const std::string& socketPath, const std::string& token);

// Runs the launcher: returns only when PROGRAM cannot be started (its status: 127, or 2 for a
// missing PROGRAM).
int runOutside(const std::vector<std::string>& program);

}  // namespace app
