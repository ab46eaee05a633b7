// How the engine's flows reach their destinations: a dialer gives, per flow, a byte stream to the
// destination that is already past any proxy handshake and request header. The server dial
// (REALITY + VLESS) is one such dialer; PlainTCPDialer connects straight to the destination.
// What a dialer is made from (DialerSetup) sits with the dialers, in proxy/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "vlessmini/engine/engine_context.h"
#include "vlessmini/relay/flow_command.h"

namespace vlessmini {

struct Destination {
  std::string host;  // an IP literal: the flow's destination or the DNS server's address
  uint16_t port = 0;
};

// One flow's stream. Used on the engine thread by one reader and one writer at a time.
class ProxyStream {
 public:
  virtual ~ProxyStream() = default;
  // Some bytes from the destination; any error, end of stream included, ends the stream.
  virtual asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // All of data, in one write where the transport allows; gives data.size() or an error.
  virtual asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) = 0;
  // Ends the stream; pending and later reads and writes fail. Idempotent.
  virtual void Close() = 0;

  // Lets a relay wait for the destination without holding a copy buffer: ReadWouldWait is true
  // when the last read left the stream empty (a guess from that read, made without a system
  // call: bytes may have come since), and WaitReadable returns once a read would not wait (bytes,
  // end of stream, an error or Close), at once when something came meanwhile. A stream that
  // cannot tell says a read would not wait.
  virtual bool ReadWouldWait() { return false; }
  virtual asio::awaitable<void> WaitReadable() { co_return; }
};

class FlowDialer {
 public:
  virtual ~FlowDialer() = default;
  // Opens a stream for `command` (kCommandTCP or kCommandUDP) to `dest`. Cancelling `ctx` (the
  // engine's) aborts a dial in progress. For kCommandUDP the stream carries each datagram as a
  // 2-byte big-endian length followed by its bytes, in both directions.
  virtual asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(
      EngineContext& ctx, uint8_t command, const Destination& dest) = 0;
  // The machine woke from sleep: whatever the dialer prepared before (connections made ahead)
  // is not to be used. On the engine thread.
  virtual void Woke() {}
};

}  // namespace vlessmini
