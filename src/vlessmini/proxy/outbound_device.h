// The physical interface that the engine's connections to the server leave through. The tunnel
// names it at each connect and whenever it follows the network to another interface; every
// server socket is then bound to that device before it connects, so the server's traffic never
// enters the tunnel whatever the routing table says at the moment (a lost host route, a link that
// came back without it). Process-wide; set from the helper's control threads, read by dials on
// the engine thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vlessmini {

// Empty: no binding, the routing table decides.
void setServerInterface(std::string ifname);
std::string serverInterface();

// Binds the socket `fd` to the interface `ifname` (Linux: SO_BINDTODEVICE; macOS: IP_BOUND_IF
// with the interface's index). Errors: "bind to device %q: %s".
base::Status bindSocketToDevice(int fd, const std::string& ifname);

// Puts the firewall mark `mark` on the socket `fd` (Linux: SO_MARK, which needs CAP_NET_ADMIN;
// macOS has no socket marks: a no-op, its firewall tells the sockets apart by interface).
// Errors: "socket mark: %s".
base::Status markSocket(int fd, uint32_t mark);

}  // namespace vlessmini
