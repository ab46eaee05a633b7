// The error of a failed system call: "what: <the C library's text for errno>", as in
// "open /etc/resolv.conf: Permission denied".
#pragma once

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace base {

// `err` defaults to errno as it is at the call; pass a saved value when other calls came between.
Error sysError(std::string_view what, int err = errno);

}  // namespace base
