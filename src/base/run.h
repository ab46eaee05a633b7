// run: the one way the helper runs a system tool. A bare command name found on PATH (or on a
// fixed search path the caller gives, so that no caller's PATH picks the helper's tools), an
// explicit argument list (never a shell), a time limit after which the process is killed,
// standard output and standard error collected together in the order written, and one log line:
//   "net: %s %s -> err=%v (%s)"
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace base {

// The search path of a root helper's tools: system folders only, never the caller's PATH.
inline constexpr const char* kSystemToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Every field has a default, so RunOptions{limit, log} leaves the rest as they are.
struct RunOptions {
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
  Logger log;  // empty: standard error
  // Where the command is looked for, and the child's PATH; empty: this process's PATH.
  std::string path{};
  // The command's standard input: this text, then its end (at most kMaxRunInput bytes, so
  // that handing it over never waits for the command); none: /dev/null.
  std::optional<std::string> input{};
};
inline constexpr size_t kMaxRunInput = 4096;

struct RunOutput {
  std::string output;        // both streams, interleaved as written
  std::optional<Error> err;  // none on exit status 0
};

RunOutput run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& opts = {});

}  // namespace base
