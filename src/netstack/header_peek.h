// The look the stack takes at each inbound IP packet before lwIP sees it: where it goes, and
// whether it opens a TCP connection (a SYN) or names a UDP port. A pure function of the bytes: no
// lwIP state, no allocation; any byte string is a valid input and nothing past it is read. lwIP
// still does every check of its own afterwards, so the peek only needs to be right about packets
// lwIP would accept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace netstack {

struct HeaderPeek {
  enum class Action {
    kLeave,   // nothing for the stack to do before lwIP: lwIP takes the packet or drops it
    kDrop,    // addressed to nobody (unspecified, broadcast or multicast): dropped unread
    kTcpSyn,  // the first segment of a new TCP connection (SYN without ACK)
    kUdp,     // a UDP datagram, or the first fragment of one
  };
  Action action = Action::kLeave;

  // Whether the fixed header was whole enough to name the ends; when false, the rest is unset.
  // A packet with a destination that is not dropped makes the stack that destination.
  bool hasAddresses = false;
  int version = 0;  // 4 or 6
  // Network byte order; IPv4 in the first 4 bytes, the rest zero.
  std::array<uint8_t, 16> source{};
  std::array<uint8_t, 16> destination{};

  // kTcpSyn and kUdp: the transport ports.
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  // kTcpSyn: the sequence number and the bytes of data the SYN carries (behind the TCP header,
  // inside the IP length), from which a reset's acknowledgement number follows.
  uint32_t sequence = 0;
  size_t synDataLength = 0;
};

HeaderPeek peekHeader(std::span<const uint8_t> packet);

}  // namespace netstack
