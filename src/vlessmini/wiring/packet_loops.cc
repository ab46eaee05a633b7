// The packets of one engine run between the tunnel's queues and the stack, on the engine thread:
// the loop that feeds the stack from the queue to the stack (a pump task on this thread hands
// its packets to the stack directly while that queue is empty), the stack's link that stages what it
// sends, the loop that moves staged packets into the queue from the stack, and the side of the
// queues that the tunnel's pump tasks see (PacketTasks), and the writer to the device that a pump
// task may hand the stack instead of taking packets from the queue.
#include <chrono>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/errors.h"
#include "vlessmini/wiring/engine_run.h"

namespace vlessmini {

void EngineRun::linkWrite(std::span<const uint8_t> packet) {
  // Packets the stack writes during one turn of the engine thread are handed over together when
  // the turn ends: one lock and one wake-up of the pump from the stack instead of one per packet.
  if (staging_.size() >= shared_.settings.linkQueuePackets) {
    shared_.counters.out_dropped++;
    return;
  }
  staging_.emplace_back(packet.begin(), packet.end());
  if (staging_.size() == 1) fromStackWake_.cancel();
}

bool EngineRun::inputNow(std::span<const uint8_t> packet, bool checksumTrusted) {
  if (!stack_ || queues_.done() || queues_.toStack.size() != 0) return false;
  stack_->Input(packet, checksumTrusted);
  return true;
}

asio::awaitable<void> EngineRun::toStackLoop() {
  base::Bytes packet;
  for (;;) {
    int taken = 0;
    for (; taken < 256; ++taken) {
      const auto r = queues_.toStack.tryPop(packet);
      if (r == PacketQueue::Pop::done) co_return;
      if (r == PacketQueue::Pop::empty) break;
      if (stack_) stack_->Input(packet);
    }
    if (taken == 256) {
      // Let the flows run between bursts.
      co_await asio::post(io_, asio::use_awaitable);
      continue;
    }
    const bool parked = queues_.toStack.parkConsumer([this] {
      asio::post(io_, [this] { toStackWake_.cancel(); });
    });
    if (!parked) continue;
    toStackWake_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await toStackWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> EngineRun::fromStackLoop() {
  std::error_code ec;
  for (;;) {
    while (staging_.empty()) {
      if (queues_.done()) co_return;
      fromStackWake_.expires_at(asio::steady_timer::time_point::max());
      co_await fromStackWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The front packet waits at most enqueueWait for room in the queue, then it is dropped.
    const auto deadline = asio::steady_timer::clock_type::now() + shared_.settings.enqueueWait;
    while (!staging_.empty()) {
      const auto r = queues_.fromStack.pushSome(staging_);
      if (r == PacketQueue::Push::done) {
        staging_.clear();
        co_return;
      }
      if (r == PacketQueue::Push::ok) break;
      if (asio::steady_timer::clock_type::now() >= deadline) {
        shared_.counters.out_dropped++;
        staging_.pop_front();
        break;
      }
      const bool parked = queues_.fromStack.parkProducer([this] {
        asio::post(io_, [this] { fromStackWake_.cancel(); });
      });
      if (!parked) continue;
      fromStackWake_.expires_at(deadline);
      co_await fromStackWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

bool EngineRun::setDeviceWrite(netstack::GatheredWrite write, bool segments) {
  if (!stack_) return false;
  if (write && queues_.done()) return false;
  stack_->SetGatheredWrite(std::move(write), segments);
  return true;
}

asio::awaitable<void> EngineRun::waitToStackRoom(asio::steady_timer::time_point deadline) {
  const bool parked =
      queues_.toStack.parkProducer([this] { asio::post(io_, [this] { toStackRoomWake_.cancel(); }); });
  if (!parked) co_return;
  toStackRoomWake_.expires_at(deadline);
  std::error_code ec;
  co_await toStackRoomWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> EngineRun::waitFromStack(std::chrono::nanoseconds wait) {
  const bool parked =
      queues_.fromStack.parkConsumer([this] { asio::post(io_, [this] { fromStackBatchWake_.cancel(); }); });
  if (!parked) co_return;
  fromStackBatchWake_.expires_after(wait);
  std::error_code ec;
  co_await fromStackBatchWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---------------------------------------------------------------------------------------------

asio::any_io_executor PacketTasks::Executor() { return run_->io().get_executor(); }

asio::awaitable<base::Status> PacketTasks::WriteToStack(std::span<const uint8_t> packet,
                                                        bool checksumTrusted) {
  EngineRun& e = *run_;
  // The pump runs on the engine thread: with nothing queued ahead, the stack takes the packet now.
  if (e.inputNow(packet, checksumTrusted)) co_return base::ok();
  base::Bytes copy(packet.begin(), packet.end());
  // The queue carries plain packets, each checked as it goes in.
  if (checksumTrusted) netstack::Stack::FillChecksum(copy);
  const auto deadline = asio::steady_timer::clock_type::now() + e.settings().enqueueWait;
  for (;;) {
    switch (e.queues().toStack.tryPush(copy)) {
      case PacketQueue::Push::ok:
        co_return base::ok();
      case PacketQueue::Push::done:
        co_return netstack::errEOF();
      case PacketQueue::Push::full:
        break;
    }
    if (asio::steady_timer::clock_type::now() >= deadline) {
      e.counters().in_dropped++;
      co_return base::ok();
    }
    co_await e.waitToStackRoom(deadline);
  }
}

asio::awaitable<base::Status> PacketTasks::ReadFromStackBatch(std::vector<uint8_t>& block) {
  EngineRun& e = *run_;
  block.clear();
  if (e.queues().done()) co_return netstack::errEOF();
  co_await e.waitFromStack(e.settings().batchWait);
  readFramedBatch(e.queues().fromStack, std::chrono::nanoseconds::zero(), block);
  co_return base::ok();
}

bool PacketTasks::SetDeviceWrite(GatheredWrite write, bool segments) {
  return run_->setDeviceWrite(std::move(write), segments);
}

}  // namespace vlessmini
