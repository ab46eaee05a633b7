// The two packet pumps between the TUN device and the engine, one thread each.
#pragma once

#include <atomic>
#include <cstdint>

#include "tunnel/device.h"
#include "tunnel/engine.h"

namespace tunnel {

// Device to engine: reads batches of packets and hands each to the engine. Ends when `stop` is
// raised, on a read error (the device was closed) or when the engine refuses a packet.
void pumpOutbound(Device& dev, int mtu, const std::atomic<bool>& stop, Engine& engine,
                  std::atomic<uint64_t>& txBytes);

// Engine to device: takes blocks of framed packets from the engine and writes each block's packets
// to the device in one call. Ends when `stop` is raised or on a write error.
void pumpInbound(Device& dev, int mtu, const std::atomic<bool>& stop, Engine& engine,
                 std::atomic<uint64_t>& rxBytes);

}  // namespace tunnel
