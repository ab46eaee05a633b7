// The two packet queues between the tunnel and the stack (to the stack: packets the device read;
// from the stack: packets for the device), and the framing of packets from the stack into blocks
// for the tunnel.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "vlessmini/engine/packet_queue.h"

namespace vlessmini {

inline constexpr size_t kQueuePackets = 4096;
inline constexpr size_t kBatchBytes = 65536;
inline constexpr size_t kMaxFramedPacket = 65535;

// "tun queue full": a wait for room in a queue passed. Recognised by identity.
const base::Error& errQueueFull();

struct StackQueues {
  explicit StackQueues(size_t capacity = kQueuePackets) : toStack(capacity), fromStack(capacity) {}

  PacketQueue toStack;    // from the device, to the stack
  PacketQueue fromStack;  // from the stack, to the device

  // The done signal: both queues end every wait and refuse further packets.
  void raiseDone() {
    toStack.close();
    fromStack.close();
  }
  bool done() const { return toStack.closed(); }
};

// Hands `packet` to `queue`, waiting at most `wait` for room: none, errQueueFull, or end of stream
// (netstack::errEOF(), text "EOF") once the queue's done signal is raised.
base::Status enqueuePacket(PacketQueue& queue, base::Bytes&& packet,
                           std::chrono::nanoseconds wait);

// Appends the packet as a 2-byte big-endian length and its bytes; a packet of 0 bytes or more than
// 65535 bytes is skipped.
void appendFramed(base::Bytes& block, base::ByteView packet);

// Fills `block` (emptied first) with framed packets from `queue`: waits at most `firstWait` for
// the first, then takes those ready at once while the block holds fewer than 65536 bytes.
void readFramedBatch(PacketQueue& queue, std::chrono::nanoseconds firstWait, base::Bytes& block);

}  // namespace vlessmini
