// Runs a function when the scope it was made in ends, on every way out (return, co_return, an
// exception): the closing steps of a task written once, beside what they close.
//   ScopeExit done{[&] { conn->Close(); counters.active--; }};
#pragma once

#include <utility>

namespace base {

template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};
template <class Fn>
ScopeExit(Fn) -> ScopeExit<Fn>;

}  // namespace base
