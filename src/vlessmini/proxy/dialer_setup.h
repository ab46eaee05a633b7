// What the engine makes its flow dialer from at each Start, and the factory it is given for that:
// the server dial builds its REALITY + VLESS streams from the setup, a plain dialer only takes
// the executor.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "vlessmini/proxy/dial_record.h"
#include "vlessmini/proxy/vless.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// The server's parameters, the server's IPv4 addresses (resolved once by Start, before any route
// changes; in order), the engine thread's executor, and the engine's dial record, which the
// dials report to and which names the interface their sockets are bound to (never null from the
// engine).
struct DialerSetup {
  VlessConfig config;
  std::vector<asio::ip::address_v4> serverAddresses;
  asio::any_io_executor executor;
  std::shared_ptr<DialRecord> record;
};
using DialerFactory = std::function<std::unique_ptr<FlowDialer>(const DialerSetup&)>;

}  // namespace vlessmini
