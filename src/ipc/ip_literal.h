// IP address literals: the only forms accepted where an address ends up in a system tool's
// arguments or a bind call.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ipc {

// The address's bytes (4 for IPv4 dotted decimal, 16 for IPv6 text form), or nothing when `text`
// is not exactly an address literal (no names, no blanks, no zone, no leading zeros in IPv4).
std::optional<std::vector<unsigned char>> parseIP(std::string_view text);

// True for 127.0.0.0/8 and ::1.
bool isLoopbackIP(const std::vector<unsigned char>& ip);

// True when an HTTP Host value names a loopback address literal: "127.0.0.1", "[::1]", either
// with a ":port" after it. Names (even "localhost") are not loopback here: a page's own name is
// what a browser sends after its name was rebound to 127.0.0.1.
bool isLoopbackHost(std::string_view host);

}  // namespace ipc
