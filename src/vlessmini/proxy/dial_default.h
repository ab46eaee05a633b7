// The plain TCP side of a dial: the server's IPv4 addresses, looked up once when the engine
// starts, and the IPv4 connect through the system's routing table.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"

namespace vlessmini {

// The server's IPv4 addresses in the resolver's order, without repeats. An IPv4 literal is
// itself; any other IP literal has none (an IPv4-only dial to it fails like any connect). A name
// is looked up with the system resolver, which blocks: never call this on the engine thread, and
// call it before the tunnel points the system's DNS into the engine.
base::Result<std::vector<asio::ip::address_v4>> resolveServerIPv4(const std::string& host);

// How long a connect to one address may go unanswered before the next address is tried beside
// it (the connection attempt delay of Happy Eyeballs, RFC 8305).
inline constexpr auto kConnectStagger = std::chrono::milliseconds(250);

struct UpstreamDialOptions {
  std::chrono::milliseconds stagger = kConnectStagger;
  // The interface every attempt's socket is bound to before it connects; empty for none.
  std::string device;
};

// Connects over IPv4 to `port` at `addrs`, all within `limit`. Attempts are staggered: the first
// address is tried at once, each next one when the attempts before it have failed or
// `options.stagger` has passed without an answer, so one silent address does not eat the whole
// limit. The first connection that stands wins and the other attempts are closed. `address` is the
// server's "host:port" text for messages. Cancelled with the awaiting coroutine. No socket options
// are set here besides the device binding.
asio::awaitable<base::Result<asio::ip::tcp::socket>> dialUpstreamTCP(
    std::string address, std::vector<asio::ip::address_v4> addrs, uint16_t port,
    std::chrono::steady_clock::duration limit, UpstreamDialOptions options);
// The same with the default options. (No default argument: g++ 12 destroys a temporary made for
// one in an awaiting coroutine twice.)
asio::awaitable<base::Result<asio::ip::tcp::socket>> dialUpstreamTCP(
    std::string address, std::vector<asio::ip::address_v4> addrs, uint16_t port,
    std::chrono::steady_clock::duration limit);

// Shuts a connection down both ways by its descriptor, which fails every pending read and write
// on it while the descriptor stays open (its owner closes it). For ending a stalled handshake
// whose socket has moved into the TLS stream.
void shutdownSocket(asio::ip::tcp::socket::native_handle_type fd);

// Keep-alive with the given probe period, and no-delay, on a server connection.
base::Status setServerSocketOptions(asio::ip::tcp::socket& sock, std::chrono::seconds keepAlive);

}  // namespace vlessmini
