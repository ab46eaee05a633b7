#include "tunnel/pumps.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace tunnel {

void pumpOutbound(Device& dev, int mtu, const std::atomic<bool>& stop, Engine& engine,
                  std::atomic<uint64_t>& txBytes) {
  const size_t n = static_cast<size_t>(std::max(dev.BatchSize(), 1));
  // Room for whole offloaded segments when the device hands them over: the engine takes them
  // as they are, one packet instead of dozens.
  const size_t packet = std::max(static_cast<size_t>(mtu > 0 ? mtu : 1500), dev.LargestRead());
  const size_t bufSize = packet + kDeviceHeaderRoom;
  // Left uninitialised: pages the traffic never reaches (most of a 64 KiB buffer when packets
  // are small) then cost no memory.
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(n * bufSize);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < n; ++i) bufs.emplace_back(storage.get() + i * bufSize, bufSize);
  std::vector<int> sizes(n);

  while (!stop.load()) {
    auto k = dev.Read(bufs, sizes, kDeviceHeaderRoom);
    if (!k.ok()) return;
    for (size_t i = 0; i < *k; ++i) {
      if (sizes[i] <= 0) continue;
      const size_t len = static_cast<size_t>(sizes[i]);
      if (!engine.WriteToStack(bufs[i].subspan(kDeviceHeaderRoom, len)).ok()) return;
      txBytes.fetch_add(len);
    }
  }
}

void pumpInbound(Device& dev, int mtu, const std::atomic<bool>& stop, Engine& engine,
                 std::atomic<uint64_t>& rxBytes) {
  const size_t maxPacket = static_cast<size_t>(mtu > 0 ? mtu : 1500);
  std::vector<uint8_t> block;
  block.reserve(65536 + 2 + 65535);
  // The block's packets laid out again with the device's header room in front of each: a frame's
  // 2-byte length becomes 4 bytes of room, so twice the block always fits.
  const size_t outSize = 2 * block.capacity();
  auto out = std::make_unique_for_overwrite<uint8_t[]>(outSize);
  std::vector<std::span<uint8_t>> packets;

  while (!stop.load()) {
    engine.ReadFromStackBatch(block);
    if (block.empty()) {
      // Without an engine the call returns at once; do not spin until the stop signal comes.
      if (!engine.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    packets.clear();
    size_t o = 0, w = 0, bytes = 0;
    while (o + 2 <= block.size()) {
      const size_t len = (size_t{block[o]} << 8) | block[o + 1];
      // A zero length or a record running past the end means the rest cannot be trusted.
      if (len == 0 || o + 2 + len > block.size()) break;
      if (len <= maxPacket && w + len + kDeviceHeaderRoom <= outSize) {
        std::memcpy(out.get() + w + kDeviceHeaderRoom, block.data() + o + 2, len);
        packets.emplace_back(out.get() + w, len + kDeviceHeaderRoom);
        w += len + kDeviceHeaderRoom;
        bytes += len;
      }
      o += 2 + len;
    }
    if (packets.empty()) continue;
    if (!dev.Write(packets, kDeviceHeaderRoom).ok()) return;
    rxBytes.fetch_add(bytes);
  }
}

}  // namespace tunnel
