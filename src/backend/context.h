// Context: a caller's deadline and cancellation, handed to every control-plane call. Calls block
// on worker threads; they stop early and return the context's error once it is done.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace backend {

// The errors a done context reports; compare with Error::Is.
const base::Error& errCanceled();          // "context canceled"
const base::Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  Context();

  // A context that ends after `d` or when cancelled.
  static Context withTimeout(std::chrono::milliseconds d);
  static Context withDeadline(Clock::time_point when);

  // A child that also ends after `d` (or with this context, whichever comes first); cancelling
  // the child leaves the parent running.
  Context child(std::chrono::milliseconds d) const;

  // Ends this context and every child of it. Safe from any thread.
  void cancel() const;

  bool done() const { return err().has_value(); }
  // errCanceled or errDeadlineExceeded once done, else nothing.
  std::optional<base::Error> err() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const;

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<const State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

}  // namespace backend
