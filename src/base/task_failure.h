// The completion handler of a task that runs detached (asio::co_spawn and the like): a task that
// ended by an exception logs one line, "<what> failed: <its text>", or "<what> failed" for an
// exception of no standard type. A task that ended normally logs nothing.
//   asio::co_spawn(ex, pump(), base::LogFailure{"tunnel: inbound pump"});
#pragma once

#include <exception>
#include <string>

namespace base {

struct LogFailure {
  std::string what;
  void operator()(std::exception_ptr e) const;
};

}  // namespace base
