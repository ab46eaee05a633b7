// A dialer that reaches each destination directly from the engine's own network, without the
// proxy server: TCP flows over a TCP connection, UDP flows over a UDP socket (the 2-byte framing
// of the stream is put on and taken off here). Used by the tests and by the engine-only benchmark.
#pragma once

#include <chrono>
#include <memory>

#include "vlessmini/proxy/dial_record.h"
#include "vlessmini/proxy/dialer_setup.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

class PlainTCPDialer : public FlowDialer {
 public:
  // What each socket gets before it connects.
  struct Options {
    // Set: bound to the server's interface of the moment as this record names it
    // (proxy/outbound_device.h), as the server's own sockets are: the flow leaves through the
    // physical network whatever the routes say, and after a move to another network new flows
    // leave through the new one.
    std::shared_ptr<const DialRecord> physicalInterface;
    uint32_t mark = 0;  // a firewall mark; 0: none
  };

  explicit PlainTCPDialer(asio::any_io_executor ex,
                          std::chrono::milliseconds connectLimit = std::chrono::seconds(10))
      : ex_(std::move(ex)), connectLimit_(connectLimit) {}
  PlainTCPDialer(asio::any_io_executor ex, Options options,
                 std::chrono::milliseconds connectLimit = std::chrono::seconds(10))
      : ex_(std::move(ex)), connectLimit_(connectLimit), options_(options) {}

  asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(
      EngineContext& ctx, uint8_t command, const Destination& dest) override;

  static DialerFactory factory() {
    return [](const DialerSetup& s) { return std::make_unique<PlainTCPDialer>(s.executor); };
  }

 private:
  asio::any_io_executor ex_;
  std::chrono::milliseconds connectLimit_;
  Options options_;
};

}  // namespace vlessmini
