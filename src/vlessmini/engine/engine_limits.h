// The engine's limits and timers. The defaults are the product's; tests shorten the timers and
// shrink the limits.
#pragma once

#include <chrono>
#include <cstddef>

namespace vlessmini {

using std::chrono::milliseconds;

struct EngineLimits {
  // Packet queues.
  size_t queuePackets = 4096;         // toStack and fromStack
  // The stack's own staging queue on the engine thread, before the queue from the stack: what it
  // sends in one turn. As large as the queue from the stack, since a turn in which several fast
  // connections each send a full send buffer (256 KiB, about 180 segments) must not lose
  // segments to it.
  size_t linkQueuePackets = 4096;
  milliseconds enqueueWait{300};      // longest wait for room before a packet is dropped
  milliseconds batchWait{2};          // ReadFromStackBatch's wait for a first packet

  // TCP relay.
  size_t tcpSlots = 240;
  milliseconds tcpSlotWait{2500};
  milliseconds sniPeekWait{2000};
  milliseconds tcpIdle{600'000};
  milliseconds tcpIdleTick{60'000};

  // UDP relay.
  size_t udpSlots = 256;
  milliseconds udpIdle{120'000};
  milliseconds udpIdleTick{15'000};
  milliseconds udpReadWait{120'000};

  // DNS flows.
  milliseconds dnsReadWait{30'000};
  size_t dnsFlowsMax = 256;             // DNS flows at once; the next gets "server failure"
  size_t dnsUpstreamMax = 64;           // DNS exchanges with servers at once; more are dropped
  milliseconds dnsExchangeWait{10'000}; // one exchange with a server, after its dial

  // How often the engine checks the memory budget.
  milliseconds memoryCheckEvery{10'000};
  // How long after a burst of flows ends its memory is given back.
  milliseconds reclaimAfterBurst{1'000};
  // How long Stop waits for the flows to wind down before abandoning them.
  milliseconds stopWait{5'000};
};

}  // namespace vlessmini
