// Loopback addresses, the only ones the helper listens on and answers to. Address literals
// themselves are read by base/ip_literal.h.
#pragma once

#include <string_view>

namespace ipc {

// True for an address literal in 127.0.0.0/8 and for ::1. An IPv4-mapped form
// ("::ffff:127.0.0.1") is an IPv6 address here and not loopback.
bool isLoopbackIP(std::string_view literal);

// True when an HTTP Host value names a loopback address literal: "127.0.0.1", "[::1]", either
// with a ":port" after it. Names (even "localhost") are not loopback here: a page's own name is
// what a browser sends after its name was rebound to 127.0.0.1.
bool isLoopbackHost(std::string_view host);

}  // namespace ipc
