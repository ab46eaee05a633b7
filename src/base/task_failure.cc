#include "base/task_failure.h"

#include "base/log.h"

namespace base {

void LogFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine(what + " failed: " + x.what());
  } catch (...) {
    logLine(what + " failed");
  }
}

}  // namespace base
