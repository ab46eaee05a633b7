// Datagrams on a UDP flow's server stream: each one is its length in 2 bytes big-endian followed
// by its bytes, at most 8192 bytes, never empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "vlessmini/relay/frame_reader.h"

namespace vlessmini {

inline constexpr size_t kUdpMaxDatagram = 8192;
inline constexpr size_t kUdpFrameHeader = 2;

// For a datagram read into `frame` after its first 2 bytes: writes its length there, cut to
// kUdpMaxDatagram, and returns the size of the frame to send in one write, or 0 when the datagram
// is empty (nothing is sent). `frame` must hold the header and the datagram as cut.
size_t sealUdpFrame(std::span<uint8_t> frame, size_t datagramLength);

// Appends the frame of `datagram` (cut to kUdpMaxDatagram) to `out`; nothing for an empty one.
// Returns how many datagram bytes the frame carries.
size_t appendUdpFrame(base::Bytes& out, base::ByteView datagram);

// True for a length the server may announce: 1 to kUdpMaxDatagram.
inline bool udpFrameLengthValid(uint16_t length) {
  return length > 0 && length <= kUdpMaxDatagram;
}

// Frames from the server, one datagram each; a length of 0 or over 8192 is BadLength and ends
// the flow.
class UdpFrameDecoder : public FrameReader {
 public:
  UdpFrameDecoder() : FrameReader(kUdpMaxDatagram, false) {}
};

}  // namespace vlessmini
