// The UDP relay: each pair of app address and IPv4 destination is relayed over a stream of its
// own, each datagram framed with a 2-byte length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "netstack/udp_conn.h"
#include "vlessmini/relay/flow_env.h"

namespace vlessmini {

// Takes a UDP slot if one is free now and starts the flow's task; without one the flow is refused
// and counted. Never waits: runs on the stack's packet path.
void relayUDP(const std::shared_ptr<FlowEnv>& env, std::shared_ptr<netstack::UdpConn> conn,
              std::string host, uint16_t port);

}  // namespace vlessmini
