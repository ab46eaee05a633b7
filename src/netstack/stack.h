// The userspace TCP/IP stack (lwIP) behind the engine: it accepts TCP connections and UDP flows to
// every destination address and port that the app packets name, and answers from the address the
// app addressed.
//
// Threading: lwIP has one global state, so at most one Stack exists in the process at a time, and
// Create, Input, the destructor and every TcpConn/UdpConn operation run on the thread that runs the
// executor given to Create (the engine thread), or while that executor runs nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>

#include "base/result.h"
#include "netstack/flow.h"
#include "netstack/options.h"

namespace netstack {

class StackCore;

class Stack {
 public:
  // Brings up the stack on the link. Errors: the option messages ("set TCP SACK: %s", ...) and
  // "netstack: a stack is already running".
  static base::Result<std::unique_ptr<Stack>> Create(asio::any_io_executor executor, Link link,
                                                     std::shared_ptr<FlowHandler> handler,
                                                     const Options& options);

  // Resets every connection the stack still holds (the apps see a reset), wakes every waiting read
  // and write with an error, and releases lwIP for the next Stack.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // One whole inbound IP packet. IPv4 or IPv6 by its first four bits; anything else is dropped. A
  // packet may be larger than the link's MTU (a TCP segment the device's offload left whole); one
  // too large for lwIP's 16-bit lengths is dropped. The bytes are copied. `checksumTrusted`: the
  // system that handed the packet over vouched for its TCP or UDP checksum, which is then not
  // checked (it may be left partial); the IP header's is checked either way.
  void Input(std::span<const uint8_t> packet, bool checksumTrusted = false);

  // Computes the TCP or UDP checksum of an unfragmented IPv4 or IPv6 packet (no extension
  // headers) afresh, for a vouched-for packet that must wait and go in later as an ordinary one.
  // Leaves any other packet as it is (the stack's check then drops it if its sum is wrong).
  static void FillChecksum(std::span<uint8_t> packet);

  // From now on the stack's packets go to `write` instead of the link's write: gathered from
  // lwIP's buffers without a copy, those of one loop turn in one call at the turn's end.
  // `segments`: the far end also takes segmentation and checksum offload. TCP connections over
  // IPv4 accepted from then on send segments of up to 64240 payload bytes, the largest multiple
  // of the app's MSS (capped by the link's MTU) that fits, marked with that MSS as their segment
  // size, and their writes of one loop turn leave together at its end; every TCP packet leaves
  // with only the pseudo-header's sum in its checksum; other IPv4 packets larger than the link's
  // MTU leave as fragments of it; the MSS the stack offers stays that of the link's MTU. An empty
  // `write` goes back to the link's write, after what was gathered has gone out.
  void SetGatheredWrite(GatheredWrite write, bool segments);

  // Live counts, for tests and statistics.
  size_t TcpConnCount() const;
  size_t UdpConnCount() const;
  size_t ListenerCount() const;
  size_t UdpPortCount() const;

 private:
  explicit Stack(std::unique_ptr<StackCore> core);
  std::unique_ptr<StackCore> core_;
};

}  // namespace netstack
