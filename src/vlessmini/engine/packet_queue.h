// A bounded queue of IP packets between the tunnel's pump threads and the engine thread. Each
// packet is a buffer of its own, owned by the queue until taken. Threads wait on it with time
// limits; the engine thread never blocks on it: it parks and is woken through its executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/bytes.h"

namespace vlessmini {

class PacketQueue {
 public:
  enum class Push { ok, full, done };
  enum class Pop { ok, empty, done };

  explicit PacketQueue(size_t capacity);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Waits at most `wait` for room. Whichever comes first: the packet is taken (ok), the wait
  // passes (full; the packet stays with the caller), the queue is closed (done).
  Push push(base::Bytes& packet, std::chrono::nanoseconds wait);
  Push tryPush(base::Bytes& packet) { return push(packet, std::chrono::nanoseconds::zero()); }

  // Moves packets from the front of `from` while there is room, under one lock and with one
  // wake-up of the consumer. Gives done once the queue is closed (nothing is moved then), else ok
  // when `from` was emptied and full when room ran out first.
  Push pushSome(std::deque<base::Bytes>& from);

  // Waits at most `wait` for a packet.
  Pop pop(base::Bytes& packet, std::chrono::nanoseconds wait);
  Pop tryPop(base::Bytes& packet) { return pop(packet, std::chrono::nanoseconds::zero()); }

  // Raises the done signal: every wait ends and later pushes and pops give done. Packets still
  // queued are freed.
  void close();
  bool closed() const;
  size_t size() const;
  size_t capacity() const { return capacity_; }

  // For a consumer or producer that must not block: when the queue is empty (or full) and open,
  // registers `wake` to be called once, by the thread that next pushes (or pops) or closes, and
  // gives true; the caller then waits for it. Otherwise gives false and the caller retries now.
  bool parkConsumer(std::function<void()> wake);
  bool parkProducer(std::function<void()> wake);

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<base::Bytes> q_;
  bool closed_ = false;
  std::function<void()> consumerWake_;
  std::function<void()> producerWake_;
};

}  // namespace vlessmini
