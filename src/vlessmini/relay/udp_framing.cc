#include "vlessmini/relay/udp_framing.h"

#include <algorithm>

namespace vlessmini {

size_t sealUdpFrame(std::span<uint8_t> frame, size_t datagramLength) {
  size_t n = std::min(datagramLength, kUdpMaxDatagram);
  if (n == 0 || frame.size() < kUdpFrameHeader + n) return 0;
  frame[0] = static_cast<uint8_t>(n >> 8);
  frame[1] = static_cast<uint8_t>(n);
  return kUdpFrameHeader + n;
}

size_t appendUdpFrame(base::Bytes& out, base::ByteView datagram) {
  size_t n = std::min(datagram.size(), kUdpMaxDatagram);
  if (n == 0) return 0;
  base::ByteWriter(out).u16(static_cast<uint16_t>(n)).bytes(datagram.first(n));
  return n;
}

}  // namespace vlessmini
