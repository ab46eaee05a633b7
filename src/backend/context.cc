#include "backend/context.h"

namespace backend {

const base::Error& errCanceled() {
  static const base::Error e("context canceled");
  return e;
}

const base::Error& errDeadlineExceeded() {
  static const base::Error e("context deadline exceeded");
  return e;
}

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withTimeout(std::chrono::milliseconds d) {
  return withDeadline(Clock::now() + d);
}

Context Context::withDeadline(Clock::time_point when) {
  auto s = std::make_shared<State>();
  s->deadline = when;
  return Context(std::move(s));
}

Context Context::child(std::chrono::milliseconds d) const {
  auto s = std::make_shared<State>();
  s->deadline = Clock::now() + d;
  s->parent = state_;
  return Context(std::move(s));
}

void Context::cancel() const { state_->canceled.store(true); }

std::optional<base::Error> Context::err() const {
  auto now = Clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load()) return errCanceled();
    if (s->deadline && now >= *s->deadline) return errDeadlineExceeded();
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

}  // namespace backend
