// The flow handler the engine gives its stack: each new TCP connection goes to the TCP relay,
// each new UDP flow to the DNS interception (port 53) or the UDP relay. Runs on the engine thread
// only.
#pragma once

#include <memory>

#include "netstack/flow.h"
#include "vlessmini/relay/flow_env.h"

namespace vlessmini {

class tcpHandler : public netstack::FlowHandler {
 public:
  explicit tcpHandler(std::shared_ptr<FlowEnv> env) : env_(std::move(env)) {}

  asio::awaitable<void> HandleTCP(std::shared_ptr<netstack::TcpConn> conn) override;
  void HandleUDP(std::shared_ptr<netstack::UdpConn> conn) override;

  FlowEnv& env() { return *env_; }

 private:
  std::shared_ptr<FlowEnv> env_;
};

}  // namespace vlessmini
