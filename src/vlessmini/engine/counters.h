// Process-wide counters and diagnostic texts of the packet engine. They outlive any one engine:
// the engine resets them when it starts, and the status answer reads them at any time from any
// thread. Counters are atomics; each text has a lock of its own, never held with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vlessmini {

struct Counters {
  // Connections to the server that failed, for any kind of flow.
  std::atomic<uint64_t> tcp_dial_errors{0};
  // REALITY handshakes with the server that failed (cancellation included).
  std::atomic<uint64_t> reality_errors{0};
  // VLESS request headers whose sending failed.
  std::atomic<uint64_t> vless_header_errors{0};
  // Flows whose destination is one of the server's own addresses: they reached the engine only
  // because the server's route went into the tunnel, and dialling them would loop.
  std::atomic<uint64_t> server_flows_refused{0};
};

Counters& counters();

// The longest last-dial-error text kept, in bytes.
inline constexpr size_t kLastDialErrorMax = 240;

// Keeps the error's text cut to kLastDialErrorMax bytes, or the empty text for none.
void setLastDialError(const std::optional<base::Error>& err);
std::string lastDialError();

// The label of the route the last dial took ("system-route" for the direct dial).
void setOutboundInterface(std::string label);
std::string outboundInterface();

// Zeroes the counters above and empties both texts.
void resetDialStats();

}  // namespace vlessmini
