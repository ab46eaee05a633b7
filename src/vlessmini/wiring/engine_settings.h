// What an engine is built from: its limits and timers, the dialer factory that makes each run's
// dialer to the server, and the lookup of the server's addresses. The composition root fills it
// in; tests make their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/result.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/engine/engine_limits.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/dialer_setup.h"

namespace vlessmini {

// Resolves the server's host name to IPv4 addresses (blocking; never on the engine thread).
using ServerResolver =
    std::function<base::Result<std::vector<asio::ip::address_v4>>(const std::string& host)>;

struct EngineSettings : EngineLimits {
  DialerFactory dialer;
  // The dialer of the flows the bypass rules send direct; empty: a plain dialer whose sockets
  // leave through the physical interface (the server's) and carry session::kDirectSocketMark.
  DialerFactory directDialer;
  ServerResolver resolve = resolveServerIPv4;
};

}  // namespace vlessmini
