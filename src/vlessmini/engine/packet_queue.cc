#include "vlessmini/engine/packet_queue.h"

#include <utility>

namespace vlessmini {

PacketQueue::PacketQueue(size_t capacity) : capacity_(capacity) {}

PacketQueue::Push PacketQueue::push(base::Bytes& packet, std::chrono::nanoseconds wait) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (!closed_ && q_.size() >= capacity_ && wait > wait.zero()) {
      notFull_.wait_for(lock, wait, [&] { return closed_ || q_.size() < capacity_; });
    }
    if (closed_) return Push::done;
    if (q_.size() >= capacity_) return Push::full;
    q_.push_back(std::move(packet));
    wake = std::exchange(consumerWake_, nullptr);
  }
  notEmpty_.notify_one();
  if (wake) wake();
  return Push::ok;
}

PacketQueue::Push PacketQueue::pushSome(std::deque<base::Bytes>& from) {
  std::function<void()> wake;
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::done;
    while (!from.empty() && q_.size() < capacity_) {
      q_.push_back(std::move(from.front()));
      from.pop_front();
      moved = true;
    }
    if (moved) wake = std::exchange(consumerWake_, nullptr);
  }
  if (moved) notEmpty_.notify_one();
  if (wake) wake();
  return from.empty() ? Push::ok : Push::full;
}

PacketQueue::Pop PacketQueue::pop(base::Bytes& packet, std::chrono::nanoseconds wait) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (!closed_ && q_.empty() && wait > wait.zero()) {
      notEmpty_.wait_for(lock, wait, [&] { return closed_ || !q_.empty(); });
    }
    if (closed_) return Pop::done;
    if (q_.empty()) return Pop::empty;
    packet = std::move(q_.front());
    q_.pop_front();
    wake = std::exchange(producerWake_, nullptr);
  }
  notFull_.notify_one();
  if (wake) wake();
  return Pop::ok;
}

void PacketQueue::close() {
  std::function<void()> c, p;
  std::deque<base::Bytes> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(q_);
    c = std::exchange(consumerWake_, nullptr);
    p = std::exchange(producerWake_, nullptr);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  if (c) c();
  if (p) p();
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t PacketQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

bool PacketQueue::parkConsumer(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (closed_ || !q_.empty()) return false;
  consumerWake_ = std::move(wake);
  return true;
}

bool PacketQueue::parkProducer(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (closed_ || q_.size() < capacity_) return false;
  producerWake_ = std::move(wake);
  return true;
}

}  // namespace vlessmini
