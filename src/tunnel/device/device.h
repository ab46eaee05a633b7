// The TUN device: a point-to-point IP interface whose packets this process reads and writes.
//
// Packet buffers carry room in front of the packet: the packet starts at `offset` inside each
// buffer and the device may use the bytes before it (the macOS driver puts a 4-byte protocol
// family header there). The tunnel always passes offset 4, so each buffer is 4 bytes longer than
// the largest packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "session/gathered_packet.h"

namespace tunnel {

// Bytes the device may use in front of each packet.
inline constexpr size_t kDeviceHeaderRoom = 4;

class Device {
 public:
  virtual ~Device() = default;

  // The interface name the system gave, e.g. utun4.
  virtual base::Result<std::string> Name() = 0;

  // How many packets one Read may return.
  virtual int BatchSize() = 0;

  // The largest packet one Read may return when its buffers have room for it. Above the MTU when
  // the device hands over whole TCP segments the system built larger than the MTU (segmentation
  // offload); with smaller buffers such segments arrive cut to MTU-sized packets. 0: the MTU.
  virtual size_t LargestRead() { return 0; }

  // Fills up to one packet into each buffer, starting at `offset`, and stores each packet's
  // length in `sizes` (as long as `bufs`). Blocks until at least one packet is there or the
  // device is closed; returns the number of packets, or an error after Close.
  virtual base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<int> sizes, size_t offset) = 0;

  // For a reader on an event loop: a descriptor that polls readable whenever a packet may be
  // waiting, or -1 when the device offers none (then it is read with Read from a thread of its
  // own). The caller watches a duplicate of it, and never reads or closes it itself.
  virtual int ReadableHandle() { return -1; }

  // Read without waiting: like Read, but gives 0 packets at once when none is queued. Only for a
  // device with a ReadableHandle.
  //
  // `trusted` is empty or as long as `bufs`. Given, the device stores for each packet whether the
  // system already vouched for its TCP/UDP checksum (it checked the packet, or built it and left
  // the sum for the receiver to finish): such a packet's checksum field may then be left partial,
  // and the reader must not check it again. Empty: every checksum is complete, as from Read.
  virtual base::Result<size_t> TryRead(std::span<const std::span<uint8_t>> /*bufs*/,
                                       std::span<int> /*sizes*/, size_t /*offset*/,
                                       std::span<bool> /*trusted*/) {
    return base::Error("read tun: no reading without waiting");
  }

  // Sends bytes offset..end of each buffer as one packet, in order. The device may hand
  // consecutive segments of one TCP connection to the system as one larger segment, which the
  // system cuts back to the same packets. Never waits for room: a packet the system cannot take
  // at once is lost, as on a wire. Fails once the device is closed.
  virtual base::Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;

  // Whether the device takes packets gathered from pieces (WriteGathered).
  virtual bool WritesGathered() { return false; }
  // Whether the system behind the device cuts IPv4 TCP segments larger than the MTU and finishes
  // partial checksums (segmentation and checksum offload), so WriteGathered may hand it such.
  virtual bool TakesSegments() { return false; }
  // Sends each packet, in order, its pieces gathered in one write; a segment to cut or a partial
  // checksum goes with what the packet says of it. Never waits for room, as Write; fails once the
  // device is closed, or when the device does not write gathered.
  virtual base::Status WriteGathered(std::span<const session::GatheredPacket> packets) {
    (void)packets;
    return base::Error("write tun: no gathered writes");
  }

  // Releases the interface and makes a pending Read return an error. Safe to call twice.
  virtual void Close() = 0;
};

// Makes a device; `name` is a unit name pattern such as "utun", and the system picks the unit.
using DeviceFactory =
    std::function<base::Result<std::unique_ptr<Device>>(const std::string& name, int mtu)>;

// The platform's TUN device (tun_linux.cc / tun_darwin.cc).
base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu);

}  // namespace tunnel
