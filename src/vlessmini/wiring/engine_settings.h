// What an engine is built from: its limits and timers, the dialer that takes its flows to the
// server, and the lookup of the server's addresses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/result.h"
#include "vlessmini/engine/engine_limits.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/dialer_setup.h"

namespace vlessmini {

// Resolves the server's host name to IPv4 addresses (blocking; never on the engine thread).
using ServerResolver =
    std::function<base::Result<std::vector<asio::ip::address_v4>>(const std::string& host)>;

struct EngineSettings : EngineLimits {
  DialerFactory dialer;
  ServerResolver resolve = resolveServerIPv4;
};

}  // namespace vlessmini
