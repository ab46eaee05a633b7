// The flow handler an engine run gives its stack: each new TCP connection goes to the TCP relay,
// each new UDP flow to the DNS interception (port 53) or the UDP relay. Runs on the engine thread
// only.
#pragma once

#include <memory>

#include "netstack/flow.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/relay/flow_env.h"

namespace vlessmini {

class FlowDispatcher : public netstack::FlowHandler {
 public:
  // `cache` is the engine's DNS cache; it outlives the run.
  FlowDispatcher(std::shared_ptr<FlowEnv> env, DnsCache& cache)
      : env_(std::move(env)), cache_(cache) {}

  // IPv6 is not carried: its connections are refused at their SYN and its datagrams, DNS aside,
  // at the first one (counted in udp_rejected), so apps fall back to IPv4 at once.
  bool AdmitTCP(const netstack::FlowId& id) override;
  bool AdmitUDP(const netstack::FlowId& id) override;
  asio::awaitable<void> HandleTCP(std::shared_ptr<netstack::TcpConn> conn) override;
  void HandleUDP(std::shared_ptr<netstack::UdpConn> conn) override;

  FlowEnv& env() { return *env_; }

 private:
  std::shared_ptr<FlowEnv> env_;
  DnsCache& cache_;
};

}  // namespace vlessmini
