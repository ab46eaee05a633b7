// Segmentation offload between the kernel and the TUN device. With it the kernel hands over an
// app's TCP data as segments of up to 64 KiB (one read instead of dozens) and takes back segments
// of that size, cutting them to the link's MTU itself (one write instead of dozens). What the
// device needs for that lives here, free of any system header: checksums, cutting a large segment
// into MTU-sized packets for callers whose buffers are small, and finding runs of consecutive
// segments of one connection that can go out joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tunnel::offload {

// The largest IP packet.
inline constexpr size_t kMaxPacket = 65535;

// Adds `data` to a running one's-complement sum (RFC 1071). Pieces added one after another must
// each have an even length, except the last.
uint64_t addSum(std::span<const uint8_t> data, uint64_t sum = 0);
// Folds a running sum to 16 bits, in the byte order of the data it was summed from.
uint16_t foldSum(uint64_t sum);

// The kernel leaves the transport checksum of a packet partial: the 16-bit field at start+offset
// holds the pseudo-header's sum, the rest is still to be added. Completes it; false when the
// offsets do not lie inside the packet.
bool completeChecksum(std::span<uint8_t> packet, size_t start, size_t offset);

// The parts of an IPv4 TCP segment that cutting and joining look at.
struct Tcp4Segment {
  size_t ipHeader = 0;   // bytes of the IPv4 header
  size_t tcpHeader = 0;  // bytes of the TCP header, options included
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};
// An unfragmented IPv4 TCP segment whose lengths agree with the packet's, or nothing.
std::optional<Tcp4Segment> parseTcp4(std::span<const uint8_t> packet);

// Cuts one large IPv4 TCP segment into segments of at most `mss` payload bytes, each a complete
// packet with its own total length, IP id, sequence number, flags and checksums, as the kernel
// would have sent them one by one. The packet must outlive the cutting.
class Segmenter {
 public:
  // False (and nothing to cut) when the packet is not an IPv4 TCP segment or mss is 0.
  bool start(std::span<const uint8_t> packet, size_t mss);
  bool active() const { return next_ < total_; }
  // Bytes the next segment needs.
  size_t nextSize() const;
  // Writes the next segment into `out` (at least nextSize() bytes) and returns its length.
  size_t next(std::span<uint8_t> out);
  void clear() { next_ = total_ = 0; }

 private:
  std::span<const uint8_t> packet_;
  Tcp4Segment seg_;
  size_t mss_ = 0;
  size_t next_ = 0;   // index of the next segment
  size_t total_ = 0;  // segments in all
};

// How many packets from `first` on can leave as one joined segment: consecutive full-sized data
// segments of one connection with identical headers apart from length, id, sequence and checksum,
// the last possibly shorter, joined no larger than kMaxPacket. 1 when the first cannot be joined
// with the next.
size_t joinableRun(std::span<const std::span<const uint8_t>> packets, size_t first);

// The header of a joined segment: that of the run's first packet with the total length of the
// whole run, a fresh IP checksum, PSH when any packet of the run had it, and in the TCP checksum
// field the pseudo-header's sum, which the kernel completes as it cuts the segment up.
struct JoinedHeader {
  size_t length = 0;        // header bytes written
  uint16_t segmentSize = 0; // payload bytes of each packet the kernel cuts
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;
};
JoinedHeader joinHeader(std::span<const std::span<const uint8_t>> run, std::span<uint8_t> out);

}  // namespace tunnel::offload
