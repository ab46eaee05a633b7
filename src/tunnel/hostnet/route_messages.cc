#include "tunnel/hostnet/route_messages.h"

namespace tunnel {
namespace {

uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// A socket address takes its own length rounded up to 4 bytes; an empty one takes 4.
size_t paddedLength(uint8_t len) { return len == 0 ? 4 : (len + 3u) & ~3u; }

// Whether the addresses after a route header name the IPv4 default route.
bool namesIPv4Default(std::span<const uint8_t> addrs, uint32_t present) {
  bool dstDefault = false;
  bool maskEmpty = true;  // a host route carries no netmask; a default route an empty one
  size_t at = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (!(present & (1u << bit))) continue;
    if (at >= addrs.size()) return false;
    const uint8_t len = addrs[at];
    const size_t step = paddedLength(len);
    if (at + len > addrs.size()) return false;
    const uint32_t flag = 1u << bit;
    if (flag == rtm::kAddrDst) {
      // sockaddr_in: length, family, port (2), address (4), zeros (8).
      if (len < 8 || addrs[at + 1] != rtm::kAFInet) return false;
      dstDefault = le32(addrs, at + 4) == 0;
    } else if (flag == rtm::kAddrNetmask) {
      // A netmask keeps only the bytes up to its last non-zero one; those of the address start
      // at offset 4.
      for (size_t i = at + 4; i < at + len; ++i) maskEmpty = maskEmpty && addrs[i] == 0;
    } else if (flag == rtm::kAddrGateway) {
      // Only the destination and netmask decide.
    }
    at += step;
  }
  if (!(present & rtm::kAddrNetmask)) maskEmpty = false;
  return dstDefault && maskEmpty;
}

}  // namespace

std::vector<RouteMessage> parseRouteMessages(std::span<const uint8_t> bytes) {
  std::vector<RouteMessage> out;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const uint16_t len = le16(bytes, at);
    if (len < 4 || at + len > bytes.size()) break;
    std::span<const uint8_t> m = bytes.subspan(at, len);
    at += len;
    if (m[2] != rtm::kVersion) continue;
    RouteMessage r;
    r.type = m[3];
    switch (r.type) {
      case rtm::kAdd:
      case rtm::kDelete:
      case rtm::kChange:
        if (m.size() < rtm::kRouteHeader) return out;
        r.ifIndex = le16(m, rtm::kRouteIndexAt);
        r.ipv4Default = namesIPv4Default(m.subspan(rtm::kRouteHeader), le32(m, rtm::kRouteAddrsAt));
        break;
      case rtm::kIfInfo:
      case rtm::kNewAddr:
      case rtm::kDelAddr:
        if (m.size() < rtm::kIfIndexAt + 2) return out;
        r.ifIndex = le16(m, rtm::kIfIndexAt);
        break;
      default:
        break;
    }
    out.push_back(r);
  }
  return out;
}

bool movesDefaultRoute(const std::vector<RouteMessage>& messages) {
  for (const RouteMessage& m : messages) {
    switch (m.type) {
      case rtm::kIfInfo:
      case rtm::kNewAddr:
      case rtm::kDelAddr:
        return true;
      case rtm::kAdd:
      case rtm::kDelete:
      case rtm::kChange:
        if (m.ipv4Default) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace tunnel
