// run: the one way the helper runs a system tool. A bare command name found on PATH, an explicit
// argument list (never a shell), a time limit after which the process is killed, standard output
// and standard error collected together in the order written, and one log line:
//   "net: %s %s -> err=%v (%s)"
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace base {

struct RunOptions {
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
  Logger log;  // empty: standard error
};

struct RunOutput {
  std::string output;        // both streams, interleaved as written
  std::optional<Error> err;  // none on exit status 0
};

RunOutput run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& opts = {});

}  // namespace base
