// A value that one thread replaces whole and others read, each read taking a reference to the
// value of that moment: a shared pointer behind a lock (the C++ library of macOS has no
// std::atomic<std::shared_ptr>). The lock is held only to copy the pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vlessmini {

template <class T>
class SharedValue {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace vlessmini
