// The outbound stream of one flow: a TCP connection to the server, the REALITY handshake over it,
// then the VLESS request header naming the flow's destination.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/result.h"
#include "vlessmini/proxy/dial_record.h"
#include "vlessmini/proxy/reality.h"
#include "vlessmini/proxy/vless.h"
#include "vlessmini/proxy/vless_conn.h"

namespace vlessmini {

inline constexpr auto kDialConnectLimit = std::chrono::seconds(10);
// The REALITY handshake and the header write together: a server (or a middlebox) that accepts
// and then stalls must not hold a flow slot for ever, while a slow link may well need more than
// the connect's 10 s for a handshake.
inline constexpr auto kDialHandshakeLimit = std::chrono::seconds(30);
inline constexpr auto kServerKeepAlive = std::chrono::seconds(10);
inline constexpr const char* kOutboundSystemRoute = "system-route";

// What every dial of one engine reads: the server parameters and the server's IPv4 addresses,
// resolved once when the engine starts so that no dial waits on the system resolver (which, once
// the tunnel has taken over the system's DNS, would be answered through the engine itself). An
// IPv4 literal host is dialled as is. Each dial reports to `record` (the engine's, or one of
// this server's own when nobody gave one) and binds its socket to the interface it names.
struct UpstreamServer {
  VlessConfig config;
  std::vector<asio::ip::address_v4> addrs;
  RealityOptions reality;  // clock and randomness; empty for the system's
  std::chrono::milliseconds handshakeLimit = kDialHandshakeLimit;
  std::shared_ptr<DialRecord> record = std::make_shared<DialRecord>();
};

// "host:port", with an IPv6 literal host in brackets.
std::string serverAddress(const VlessConfig& cfg);

// Opens a stream to host:port through the server with the given VLESS command. The connect is
// bounded by 10 s across the server's addresses (staggered, dialUpstreamTCP), and the handshake
// with the header write by another 30 s (the server's handshakeLimit); either also ends when the
// awaiting coroutine is cancelled (the engine's stop) or the connection fails. The socket is bound
// to the server interface when the server's record names one (outbound_device.h). Keeps the
// record's dial counters, last dial error, outbound-interface label (the interface's name when
// bound) and the server's reachability (dial_record.h).
asio::awaitable<base::Result<std::unique_ptr<VlessConn>>> dialVLESSDirect(
    std::shared_ptr<const UpstreamServer> server, std::string host, uint16_t port, uint8_t command);

// The stages of dialVLESSDirect for a stream made ahead of its flow. dialServerStream is the
// connect and the REALITY handshake, bounded and counted as there; sendVLESSRequest writes the
// request header on such a stream within the handshake limit and counts nothing (a stream that
// waited may have been closed by the server, which is not the flow's failure). A failure closes
// the stream. With quietCancel, a dial ended by cancellation is not counted either: a stream
// made ahead and given up when the engine stops failed no flow.
asio::awaitable<base::Result<std::unique_ptr<tls::Stream>>> dialServerStream(
    std::shared_ptr<const UpstreamServer> server, bool quietCancel = false);
asio::awaitable<base::Result<std::unique_ptr<VlessConn>>> sendVLESSRequest(
    std::shared_ptr<const UpstreamServer> server, std::unique_ptr<tls::Stream> stream,
    std::string host, uint16_t port, uint8_t command);

// dialVLESSDirect with command 1 (TCP).
asio::awaitable<base::Result<std::unique_ptr<VlessConn>>> dialVLESS(
    std::shared_ptr<const UpstreamServer> server, std::string host, uint16_t port);

}  // namespace vlessmini
