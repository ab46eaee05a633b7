// What the stack hands to the engine: flow ids, the flow handler and the packet link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "session/gathered_packet.h"

namespace netstack {

class TcpConn;
class UdpConn;

// A flow's two ends. The local end is the destination the app addressed; the remote end is the app.
struct FlowId {
  asio::ip::address localAddress;
  uint16_t localPort = 0;
  asio::ip::address remoteAddress;
  uint16_t remotePort = 0;

  // "remote:port->local:port", IPv6 addresses in brackets; for logs.
  std::string String() const;
  bool operator==(const FlowId&) const = default;
};

// Receives the flows the stack terminates. Both callbacks run on the engine thread.
class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  // A new TCP connection whose handshake with the app has completed. Runs as a coroutine of its
  // own per connection, so it may wait; the stack does not wait for it.
  virtual asio::awaitable<void> HandleTCP(std::shared_ptr<TcpConn> conn) = 0;
  // The first datagram of a new pair of app address and destination. Runs on the packet path and
  // must not wait: start a coroutine for the work. The datagram is already queued on conn.
  virtual void HandleUDP(std::shared_ptr<UdpConn> conn) = 0;

  // Whether the stack takes a new flow at all, asked at its first packet, on the packet path (must
  // not wait): a TCP connection at its SYN, before any handshake, and a UDP pair at its first
  // datagram. A refused connection's SYN is answered with a reset, a refused datagram with an ICMP
  // port unreachable, as a closed port would be. A refused UDP pair is asked again at its next
  // datagram.
  virtual bool AdmitTCP(const FlowId& id) {
    (void)id;
    return true;
  }
  virtual bool AdmitUDP(const FlowId& id) {
    (void)id;
    return true;
  }
};

// The packet link between the stack and the engine's queues. The engine pushes each inbound IP
// packet into Stack::Input; the stack hands each outbound IP packet to `write`, whole, on the engine
// thread. The bytes are valid only during the call: the receiver copies what it keeps.
struct Link {
  size_t mtu = 1500;
  std::function<void(std::span<const uint8_t> packet)> write;
};

// Where the stack sends instead, once given one (Stack::SetGatheredWrite): every packet of one
// loop turn in one call, each gathered from the stack's own buffers. The pieces are valid only
// during the call.
using GatheredWrite = std::function<void(std::span<const session::GatheredPacket> packets)>;

}  // namespace netstack
