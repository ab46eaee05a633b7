// One IP packet as the stack hands it to a device that takes its packets gathered from pieces
// (the stack's own buffers, without a copy), and what the device's system is to finish in it.
// The pieces are only borrowed: they stay valid during the call that hands them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace session {

struct GatheredPacket {
  // The packet's bytes in order; their lengths add up to the packet's.
  std::span<const std::span<const uint8_t>> pieces;
  // Nonzero: an IPv4 TCP segment larger than the link's MTU, which the system cuts into
  // segments of this many payload bytes each (the last may be shorter), as segmentation offload
  // does.
  uint16_t segmentSize = 0;
  // checksumOffset nonzero: the 16-bit checksum at checksumStart + checksumOffset holds only the
  // pseudo-header's sum, and the system adds the bytes from checksumStart to the end.
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  size_t size() const {
    size_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
  }
};

}  // namespace session
