#include "vlessmini/wiring/flow_handler.h"

#include "netstack/tcp_conn.h"
#include "netstack/udp_conn.h"
#include "vlessmini/dns/dns_flow.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/relay/tcp_relay.h"
#include "vlessmini/relay/udp_relay.h"

namespace vlessmini {

asio::awaitable<void> tcpHandler::HandleTCP(std::shared_ptr<netstack::TcpConn> conn) {
  // IPv6 is not carried: the app falls back to IPv4.
  if (!conn->id().localAddress.is_v4()) {
    conn->Close();
    co_return;
  }
  co_await relayTCP(env_, std::move(conn));
}

void tcpHandler::HandleUDP(std::shared_ptr<netstack::UdpConn> conn) {
  const netstack::FlowId& id = conn->id();
  if (id.localPort == 53) {
    handleDNS(env_, conn, id.localAddress.to_string());
    return;
  }
  if (!id.localAddress.is_v4()) {
    engineCounters().udp_rejected++;
    conn->Close();
    return;
  }
  relayUDP(env_, conn, id.localAddress.to_string(), id.localPort);
}

}  // namespace vlessmini
