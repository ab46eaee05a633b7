// The TCP relay: each connection an app opens through the tunnel is relayed over a stream of its
// own to the same destination, with an optional server-name check before the dial.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "netstack/tcp_conn.h"
#include "vlessmini/relay/flow_env.h"

namespace vlessmini {

// Takes a TCP slot (waiting for one within the limit, or until the engine stops) and relays the
// connection to its IPv4 destination until either side ends. Runs on the connection's own task.
asio::awaitable<void> relayTCP(std::shared_ptr<FlowEnv> env,
                               std::shared_ptr<netstack::TcpConn> conn);

}  // namespace vlessmini
