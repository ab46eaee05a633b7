#include "vlessmini/wiring/flow_dispatcher.h"

#include "netstack/tcp_conn.h"
#include "netstack/udp_conn.h"
#include "vlessmini/dns/dns_flow.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/relay/tcp_relay.h"
#include "vlessmini/relay/udp_relay.h"

namespace vlessmini {

bool FlowDispatcher::AdmitTCP(const netstack::FlowId& id) { return id.localAddress.is_v4(); }

bool FlowDispatcher::AdmitUDP(const netstack::FlowId& id) {
  if (id.localPort == 53 || id.localAddress.is_v4()) return true;
  env_->counters().udp_rejected++;
  return false;
}

asio::awaitable<void> FlowDispatcher::HandleTCP(std::shared_ptr<netstack::TcpConn> conn) {
  co_await relayTCP(env_, std::move(conn));
}

void FlowDispatcher::HandleUDP(std::shared_ptr<netstack::UdpConn> conn) {
  const netstack::FlowId& id = conn->id();
  if (id.localPort == 53) {
    handleDNS(env_, cache_, conn, id.localAddress.to_string());
    return;
  }
  relayUDP(env_, conn, id.localAddress.to_string(), id.localPort);
}

}  // namespace vlessmini
