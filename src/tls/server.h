// A minimal TLS 1.3 server role on the same record layer: one certificate chain with an Ed25519
// key, X25519 only, no HelloRetryRequest, no client certificates, no tickets. It exists for local
// test services, which need to see the raw ClientHello before answering it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tls/client_hello.h"
#include "tls/connection.h"
#include "tls/key_schedule.h"

namespace tls {

// Looks at the ClientHello (parsed, and the raw message) before it is answered; an error ends the
// handshake with that error and a handshake_failure alert.
using ClientHelloCallback = std::function<base::Status(const ClientHello& hello, ByteView raw)>;

struct ServerConfig {
  std::vector<Bytes> certificateChain;  // DER, leaf first
  Pkey privateKey;                      // Ed25519, matching the leaf
  std::vector<std::string> alpn;        // protocols in preference order; empty: no ALPN answer
  // Send the chain as a brotli CompressedCertificate when the client offers brotli.
  bool compressCertificate = false;
  ClientHelloCallback onClientHello;
  RandomSource random;  // empty: the system's secure random source
};

class Server : public Connection {
 public:
  explicit Server(ServerConfig config);
  ~Server() override;

  // The ClientHello as received, once it has arrived.
  const Bytes& rawClientHello() const { return rawHello_; }

 protected:
  enum class State { kReadClientHello, kReadClientFinished, kDone };

  base::Status onHandshakeMessage(uint8_t type, ByteView message) override;
  base::Status doReadClientHello(ByteView message);
  base::Status doReadClientFinished(ByteView message);

  ServerConfig config_;
  State state_ = State::kReadClientHello;
  Bytes rawHello_;
  Transcript transcript_;
  std::optional<KeySchedule> schedule_;
  TrafficSecrets hsSecrets_;
  TrafficSecrets appSecrets_;
};

}  // namespace tls
