// The engine's dialer for the VPN server: every flow gets its own TCP connection to the server,
// the REALITY handshake and the VLESS request header (dialVLESSDirect). While flows keep coming,
// streams made ahead (ReadyStreams) spare a new flow its connect and handshake. A flow's own
// dial that was under way when the machine slept and then failed is made once more, fresh, before
// the flow sees the error.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/dialer_setup.h"
#include "vlessmini/proxy/ready_streams.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

class ServerDialer : public FlowDialer {
 public:
  ServerDialer(std::shared_ptr<const UpstreamServer> server, asio::any_io_executor ex,
               ReadyStreamOptions ready, base::SleepNow now = base::realSleepClock());
  ~ServerDialer() override;

  asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(
      EngineContext& ctx, uint8_t command, const Destination& dest) override;
  // Closes the streams made ahead and cancels the dials ahead under way.
  void Woke() override { ready_->wake(); }

  const ReadyStreams& ready() const { return *ready_; }

 private:
  using Outcome = base::Result<std::unique_ptr<VlessConn>>;
  static asio::awaitable<void> dialInto(std::shared_ptr<Outcome> out,
                                        std::shared_ptr<const UpstreamServer> server,
                                        std::shared_ptr<ReadyStreams> pool,
                                        std::unique_ptr<tls::Stream> ready,
                                        std::shared_ptr<ReadyClaim> claim, std::string host,
                                        uint16_t port, uint8_t command);

  std::shared_ptr<const UpstreamServer> server_;
  asio::any_io_executor ex_;
  std::shared_ptr<ReadyStreams> ready_;
};

// Flows whose destination is one of the server's own addresses are refused by the server dialer
// (never dialled through the server) and counted in "server_flows_refused".
// Makes, at each engine start, a dialer for the started server's parameters and addresses that
// reports to the engine's dial record.
DialerFactory serverDialerFactory(ReadyStreamOptions ready = {});

}  // namespace vlessmini
