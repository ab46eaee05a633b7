#include "vlessmini/engine/stack_queues.h"

#include "netstack/errors.h"

namespace vlessmini {

const base::Error& errQueueFull() {
  static const base::Error err("tun queue full");
  return err;
}

base::Status enqueuePacket(PacketQueue& queue, base::Bytes&& packet,
                           std::chrono::nanoseconds wait) {
  switch (queue.push(packet, wait)) {
    case PacketQueue::Push::ok:
      return base::ok();
    case PacketQueue::Push::full:
      return errQueueFull();
    case PacketQueue::Push::done:
      break;
  }
  return netstack::errEOF();
}

void appendFramed(base::Bytes& block, base::ByteView packet) {
  if (packet.empty() || packet.size() > kMaxFramedPacket) return;
  block.push_back(static_cast<uint8_t>(packet.size() >> 8));
  block.push_back(static_cast<uint8_t>(packet.size()));
  block.insert(block.end(), packet.begin(), packet.end());
}

void readFramedBatch(PacketQueue& queue, std::chrono::nanoseconds firstWait, base::Bytes& block) {
  block.clear();
  base::Bytes packet;
  if (queue.pop(packet, firstWait) != PacketQueue::Pop::ok) return;
  // Room for a full block and one more packet, so the caller's vector never grows again.
  block.reserve(kBatchBytes + 2 + 1500);
  appendFramed(block, packet);
  while (block.size() < kBatchBytes) {
    if (queue.tryPop(packet) != PacketQueue::Pop::ok) break;
    appendFramed(block, packet);
  }
}

}  // namespace vlessmini
