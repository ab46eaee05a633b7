// The engine's cancellable context. Lives on the engine thread only: cancelling runs every
// registered action once, and later registrations run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace vlessmini {

class EngineContext {
 public:
  EngineContext() = default;
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  bool cancelled() const { return cancelled_; }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto actions = std::move(actions_);
    actions_.clear();
    for (auto& [id, fn] : actions) fn();
  }

  // Runs `fn` when the context is cancelled (at once when it already is). The returned
  // registration undoes itself when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(EngineContext* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    Registration(Registration&& o) noexcept
        : ctx_(std::exchange(o.ctx_, nullptr)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        ctx_ = std::exchange(o.ctx_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (ctx_ != nullptr) ctx_->actions_.erase(id_);
      ctx_ = nullptr;
    }

   private:
    EngineContext* ctx_ = nullptr;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Registration onCancel(std::function<void()> fn) {
    if (cancelled_) {
      fn();
      return {};
    }
    const uint64_t id = ++nextId_;
    actions_.emplace(id, std::move(fn));
    return Registration(this, id);
  }

 private:
  bool cancelled_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::function<void()>> actions_;
};

}  // namespace vlessmini
