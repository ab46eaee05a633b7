// The copy buffers of a run's flows, kept in a pool so that busy flows taking turns seldom reach
// the allocator. Thread-safe: a pool may be used from any thread (its lock is held only to take
// or put one buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vlessmini {

// Fixed-size copy buffers shared by the flows of one engine run; a buffer is taken for a copy
// while it has bytes to move and handed back when its source runs dry. The pool outlives every
// buffer taken from it (the run's FlowEnv owns it, and each flow holds the FlowEnv).
class BufferPool {
 public:
  BufferPool(size_t bufferSize, size_t keepIdle) : size_(bufferSize), keepIdle_(keepIdle) {}

  class Buffer {
   public:
    Buffer(BufferPool* pool, std::unique_ptr<uint8_t[]> b) : pool_(pool), b_(std::move(b)) {}
    Buffer(Buffer&&) = default;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer() {
      if (b_) pool_->put(std::move(b_));
    }
    uint8_t* data() { return b_.get(); }
    size_t size() const { return pool_->size_; }

   private:
    BufferPool* pool_;
    std::unique_ptr<uint8_t[]> b_;
  };

  size_t bufferSize() const { return size_; }
  size_t keepIdle() const { return keepIdle_; }

  Buffer take() {
    std::lock_guard lock(mu_);
    ++takes_;
    if (idle_.empty()) return Buffer(this, std::make_unique_for_overwrite<uint8_t[]>(size_));
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return Buffer(this, std::move(b));
  }

  // Frees the idle buffers when none was taken since the previous call: a pool that went unused
  // for a whole period keeps nothing. Gives the number freed.
  size_t releaseIfUnused() {
    std::vector<std::unique_ptr<uint8_t[]>> drop;
    std::lock_guard lock(mu_);
    if (takes_ == 0) drop.swap(idle_);
    takes_ = 0;
    return drop.size();
  }

  void releaseIdle() {
    std::vector<std::unique_ptr<uint8_t[]>> drop;
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }

  size_t idleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  void put(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard lock(mu_);
    // Beyond a few idle buffers memory goes back to the allocator, which returns it in turn.
    if (idle_.size() < keepIdle_) idle_.push_back(std::move(b));
  }
  const size_t size_;
  const size_t keepIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> idle_;
  uint64_t takes_ = 0;
};

}  // namespace vlessmini
