// The engine's dialer for the VPN server: every flow gets its own TCP connection to the server,
// the REALITY handshake and the VLESS request header (dialVLESSDirect).
#pragma once

#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// Makes, at each engine start, a dialer for the started server's parameters and addresses.
DialerFactory serverDialerFactory();

// The dial counters, last dial error and route label, as the statistics text reads them.
DialFiguresSource serverDialFigures();

// Flows whose destination is one of the server's own addresses are refused by the server dialer
// (never dialled through the server) and counted in "server_flows_refused".

}  // namespace vlessmini
