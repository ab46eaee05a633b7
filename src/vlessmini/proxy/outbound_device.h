// Binding the engine's connections to the physical interface they leave through. The tunnel
// names the interface at each connect and whenever it follows the network to another one (kept
// in the engine's dial record, dial_record.h); every server socket is then bound to that device
// before it connects, so the server's traffic never enters the tunnel whatever the routing table
// says at the moment (a lost host route, a link that came back without it).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vlessmini {

// Binds the socket `fd` to the interface `ifname` (Linux: SO_BINDTODEVICE; macOS: IP_BOUND_IF
// with the interface's index). Errors: "bind to device %q: %s".
base::Status bindSocketToDevice(int fd, const std::string& ifname);

// Puts the firewall mark `mark` on the socket `fd` (Linux: SO_MARK, which needs CAP_NET_ADMIN;
// macOS has no socket marks: a no-op, its firewall tells the sockets apart by interface).
// Errors: "socket mark: %s".
base::Status markSocket(int fd, uint32_t mark);

}  // namespace vlessmini
