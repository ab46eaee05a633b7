// The REALITY/VLESS server of the development service. A client whose ClientHello carries a
// valid REALITY token gets a TLS 1.3 session with a per-connection Ed25519 certificate whose
// signature field holds the HMAC of the shared key; any other client is spliced, untouched, to
// the "dest" TLS server. Behind an authenticated session sits either our own VLESS server (TCP
// and UDP to the destinations) or a hand-off of the decrypted stream to an external VLESS server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "vlessmini/proxy/vless.h"

namespace devservice {

struct RealityServiceConfig {
  asio::ip::tcp::endpoint listen;
  std::array<uint8_t, 32> privateKey{};          // X25519, static
  std::vector<std::array<uint8_t, 8>> shortIds;  // accepted short ids
  int64_t maxTimeDiff = 60;                      // seconds either way
  std::string destHost;                          // the camouflage TLS server
  uint16_t destPort = 0;
  std::optional<vlessmini::Uuid> uuid;           // our own VLESS server's one user; none: any
  std::string upstreamHost;                      // hand-off to an external VLESS server when set
  uint16_t upstreamPort = 0;
  // An authenticated session that has sent no VLESS request this long is closed, as servers
  // close connections that sit idle after the handshake; zero waits as long as the peer does.
  std::chrono::milliseconds requestWait{0};
};

// Runs until SIGINT or SIGTERM (blocked in every thread by the caller). Prints
// "listening ADDR:PORT" on standard output once bound (the real port when 0 was asked for).
int runRealityService(const RealityServiceConfig& cfg);

}  // namespace devservice
