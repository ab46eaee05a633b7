// The server latency probe: how long opening one TCP connection to a server takes. It opens and
// closes the connection without sending anything, so it needs no privileges. No shared state: any
// number of threads may probe at once. Nothing is logged.
#pragma once

#include <cstdint>
#include <string>

namespace probe {

// The host is a name or an IPv4 or IPv6 literal (bare, as "2001:db8::1"; it goes to the resolver
// apart from the port, so it needs no brackets).
// Whole milliseconds (cut toward zero, name resolution included) from the start of the attempt
// until the connection stood, or -1 when no connection was made within `limitMs`: a name that does
// not resolve, a refusal, an unreachable network, or the limit.
int64_t Ping(const std::string& host, int port, int limitMs);

}  // namespace probe
