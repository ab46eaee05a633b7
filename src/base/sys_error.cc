#include "base/sys_error.h"

#include <cstring>

#include "base/format.h"

namespace base {

Error sysError(std::string_view what, int err) {
  return Error(cat(what, ": ", std::strerror(err)));
}

}  // namespace base
