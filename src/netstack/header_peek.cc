#include "netstack/header_peek.h"

#include <algorithm>
#include <cstring>

namespace netstack {
namespace {

// IPv4 header (RFC 791).
constexpr size_t kIp4OffsetVersionIhl = 0;
constexpr size_t kIp4OffsetTotalLength = 2;
constexpr size_t kIp4OffsetFragment = 6;
constexpr size_t kIp4OffsetProtocol = 9;
constexpr size_t kIp4OffsetSource = 12;
constexpr size_t kIp4OffsetDestination = 16;
constexpr size_t kIp4MinHeaderLength = 20;
constexpr size_t kIp4AddressLength = 4;
constexpr uint8_t kIp4IhlMask = 0x0f;          // header length in 32-bit words
constexpr uint16_t kIp4FragmentMask = 0x1fff;  // fragment offset; zero in the first fragment
constexpr uint8_t kIp4MulticastMask = 0xf0;
constexpr uint8_t kIp4MulticastPrefix = 0xe0;  // 224.0.0.0/4

// IPv6 header (RFC 8200) and the extension headers in front of the transport header.
constexpr size_t kIp6OffsetPayloadLength = 4;
constexpr size_t kIp6OffsetNextHeader = 6;
constexpr size_t kIp6OffsetSource = 8;
constexpr size_t kIp6OffsetDestination = 24;
constexpr size_t kIp6HeaderLength = 40;
constexpr size_t kIp6AddressLength = 16;
constexpr uint8_t kIp6MulticastPrefix = 0xff;  // ff00::/8
constexpr uint8_t kIp6HopByHop = 0;
constexpr uint8_t kIp6Routing = 43;
constexpr uint8_t kIp6Fragment = 44;
constexpr uint8_t kIp6DestinationOptions = 60;
constexpr size_t kIp6ExtOffsetNextHeader = 0;
constexpr size_t kIp6ExtOffsetLength = 1;  // in 8-byte units, not counting the first 8
constexpr size_t kIp6ExtUnit = 8;
constexpr size_t kIp6FragmentHeaderLength = 8;
constexpr size_t kIp6FragmentOffsetField = 2;
constexpr uint16_t kIp6FragmentMask = 0xfff8;  // fragment offset; zero in the first fragment
constexpr int kIp6MaxExtensionHeaders = 8;

// Protocol numbers (IPv4 protocol, IPv6 next header).
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;

// TCP header (RFC 9293): what the peek reads lies in its first 14 bytes.
constexpr size_t kTcpOffsetSourcePort = 0;
constexpr size_t kTcpOffsetDestinationPort = 2;
constexpr size_t kTcpOffsetSequence = 4;
constexpr size_t kTcpOffsetDataOffset = 12;  // high 4 bits: header length in 32-bit words
constexpr size_t kTcpOffsetFlags = 13;
constexpr size_t kTcpPeekLength = 14;
constexpr uint8_t kTcpFlagSyn = 0x02;
constexpr uint8_t kTcpFlagAck = 0x10;

// UDP header (RFC 768).
constexpr size_t kUdpOffsetSourcePort = 0;
constexpr size_t kUdpOffsetDestinationPort = 2;
constexpr size_t kUdpPeekLength = 4;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The transport header at `off`; `end` is where the IP length says the packet ends (never past
// the bytes at hand).
void peekTransport(std::span<const uint8_t> packet, uint8_t protocol, size_t off, size_t end,
                   HeaderPeek& out) {
  const uint8_t* p = packet.data();
  const size_t len = packet.size();
  if (protocol == kProtocolTcp && off + kTcpPeekLength <= len) {
    const uint8_t flags = p[off + kTcpOffsetFlags];
    if (!(flags & kTcpFlagSyn) || (flags & kTcpFlagAck)) return;
    // A SYN the IP length cuts inside its header is lwIP's to drop.
    if (end < off + kTcpPeekLength) return;
    const uint8_t* tcp = p + off;
    const size_t segmentLength = end - off;
    const size_t headerLength = static_cast<size_t>(tcp[kTcpOffsetDataOffset] >> 4) * 4;
    out.action = HeaderPeek::Action::kTcpSyn;
    out.sourcePort = be16(tcp + kTcpOffsetSourcePort);
    out.destinationPort = be16(tcp + kTcpOffsetDestinationPort);
    out.sequence = be32(tcp + kTcpOffsetSequence);
    out.synDataLength = segmentLength > headerLength ? segmentLength - headerLength : 0;
  } else if (protocol == kProtocolUdp && off + kUdpPeekLength <= len) {
    out.action = HeaderPeek::Action::kUdp;
    out.sourcePort = be16(p + off + kUdpOffsetSourcePort);
    out.destinationPort = be16(p + off + kUdpOffsetDestinationPort);
  }
}

HeaderPeek peekIp4(std::span<const uint8_t> packet) {
  HeaderPeek out;
  const uint8_t* p = packet.data();
  const size_t len = packet.size();
  const size_t ihl = static_cast<size_t>(p[kIp4OffsetVersionIhl] & kIp4IhlMask) * 4;
  if (ihl < kIp4MinHeaderLength || ihl > len) return out;
  out.hasAddresses = true;
  out.version = 4;
  std::memcpy(out.source.data(), p + kIp4OffsetSource, kIp4AddressLength);
  std::memcpy(out.destination.data(), p + kIp4OffsetDestination, kIp4AddressLength);

  // Our link has no broadcast domain: only the limited broadcast address is one.
  const uint8_t* d = p + kIp4OffsetDestination;
  const bool unspecified = d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
  const bool broadcast = d[0] == 0xff && d[1] == 0xff && d[2] == 0xff && d[3] == 0xff;
  const bool multicast = (d[0] & kIp4MulticastMask) == kIp4MulticastPrefix;
  if (unspecified || broadcast || multicast) {
    out.action = HeaderPeek::Action::kDrop;
    return out;
  }
  // Only the first fragment carries the transport header.
  if ((be16(p + kIp4OffsetFragment) & kIp4FragmentMask) != 0) return out;
  const size_t end = std::min<size_t>(be16(p + kIp4OffsetTotalLength), len);
  peekTransport(packet, p[kIp4OffsetProtocol], ihl, end, out);
  return out;
}

HeaderPeek peekIp6(std::span<const uint8_t> packet) {
  HeaderPeek out;
  const uint8_t* p = packet.data();
  const size_t len = packet.size();
  if (len < kIp6HeaderLength) return out;
  out.hasAddresses = true;
  out.version = 6;
  std::memcpy(out.source.data(), p + kIp6OffsetSource, kIp6AddressLength);
  std::memcpy(out.destination.data(), p + kIp6OffsetDestination, kIp6AddressLength);

  const uint8_t* d = p + kIp6OffsetDestination;
  const bool unspecified = std::all_of(d, d + kIp6AddressLength, [](uint8_t b) { return b == 0; });
  if (d[0] == kIp6MulticastPrefix || unspecified) {
    out.action = HeaderPeek::Action::kDrop;
    return out;
  }

  // The transport header behind the extension headers lwIP understands.
  uint8_t next = p[kIp6OffsetNextHeader];
  size_t off = kIp6HeaderLength;
  for (int i = 0; i < kIp6MaxExtensionHeaders; ++i) {
    if (next == kIp6HopByHop || next == kIp6Routing || next == kIp6DestinationOptions) {
      if (off + kIp6ExtOffsetLength + 1 > len) return out;
      next = p[off + kIp6ExtOffsetNextHeader];
      off += (static_cast<size_t>(p[off + kIp6ExtOffsetLength]) + 1) * kIp6ExtUnit;
    } else if (next == kIp6Fragment) {
      if (off + kIp6FragmentHeaderLength > len) return out;
      // Only the first fragment carries the transport header.
      if ((be16(p + off + kIp6FragmentOffsetField) & kIp6FragmentMask) != 0) return out;
      next = p[off + kIp6ExtOffsetNextHeader];
      off += kIp6FragmentHeaderLength;
    } else {
      break;
    }
  }
  const size_t end =
      std::min<size_t>(kIp6HeaderLength + size_t{be16(p + kIp6OffsetPayloadLength)}, len);
  peekTransport(packet, next, off, end, out);
  return out;
}

}  // namespace

HeaderPeek peekHeader(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  switch (packet[0] >> 4) {
    case 4:
      return peekIp4(packet);
    case 6:
      return peekIp6(packet);
    default:
      return {};
  }
}

}  // namespace netstack
