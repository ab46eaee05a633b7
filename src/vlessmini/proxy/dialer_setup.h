// What the engine makes its flow dialer from at each Start, and the factory it is given for that:
// the server dial builds its REALITY + VLESS streams from the setup, a plain dialer only takes
// the executor.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "vlessmini/proxy/vless.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// The server's parameters, the server's IPv4 addresses (resolved once by Start, before any route
// changes; in order) and the engine thread's executor.
struct DialerSetup {
  VlessConfig config;
  std::vector<asio::ip::address_v4> serverAddresses;
  asio::any_io_executor executor;
};
using DialerFactory = std::function<std::unique_ptr<FlowDialer>(const DialerSetup&)>;

}  // namespace vlessmini
