// The macOS routing socket's messages, read without the system's headers so that the reading is
// built and checked on every platform. A read of the socket gives one or more messages, each
// starting with its 16-bit length, its version (5) and its type; route messages carry a fixed
// header of 92 bytes followed by the socket addresses their `addrs` bits name, each padded to
// 4 bytes. Multi-byte fields are in the machine's own byte order (little-endian on every Mac).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tunnel {

namespace rtm {
inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAdd = 0x1, kDelete = 0x2, kChange = 0x3, kNewAddr = 0xc,
                         kDelAddr = 0xd, kIfInfo = 0xe;
inline constexpr size_t kRouteHeader = 92;  // sizeof(struct rt_msghdr)
// Offsets in a route message (rt_msghdr) of the interface index (16 bits) and of the bits naming
// the addresses that follow the header (32 bits).
inline constexpr size_t kRouteIndexAt = 4, kRouteAddrsAt = 12;
// Offset of the interface index (16 bits) in interface and address messages (if_msghdr,
// ifa_msghdr), after length, version, type, addrs and flags.
inline constexpr size_t kIfIndexAt = 12;
inline constexpr int kAddrDst = 0x1, kAddrGateway = 0x2, kAddrNetmask = 0x4;
inline constexpr uint8_t kAFInet = 2;
}  // namespace rtm

struct RouteMessage {
  uint8_t type = 0;
  uint16_t ifIndex = 0;
  // A route message about the IPv4 default route: destination 0.0.0.0 with an empty netmask.
  bool ipv4Default = false;
};

// The messages of one read, in order. A message of another version is skipped; one whose length
// runs past the end, or is shorter than its own header, ends the reading there.
std::vector<RouteMessage> parseRouteMessages(std::span<const uint8_t> bytes);

// Whether the messages can move the physical default route: a link's state, an interface
// address, or an IPv4 default route added, deleted or changed.
bool movesDefaultRoute(const std::vector<RouteMessage>& messages);

}  // namespace tunnel
