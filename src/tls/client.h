// The TLS 1.3 client: a browser-shaped ClientHello that the caller may edit before it is sent,
// and the handshake state machine (one function per state, each taking one whole message).
//
// Order of use:
//   Client c(config);
//   c.buildHello();                 // the ClientHello and its key shares, not sent
//   c.hello() ...                   // optional: edit the extension list (groups, key shares)
//   c.rebuildHello();               // marshal the edited record again
//   c.rawHello() ...                // optional: edit the raw message in place (session id)
//   c.start();                      // queue the ClientHello exactly as rawHello() holds it
//   then feed bytes through Connection::received() and send Connection::output() until
//   handshakeDone() or an error.
//
// Once the handshake is done the client keeps nothing of it: the ClientHello in both forms, the
// key shares, the transcript and the server's certificates are freed (rawHello() is then empty
// and x25519Key() null), so an open connection holds only its record layer.
//
// The client checks the server's CertificateVerify and Finished but does no PKI validation of its
// own: the peer-certificate callback is the only judge of the certificate chain, and a client
// without one refuses to start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tls/client_hello.h"
#include "tls/client_hello_profile.h"
#include "tls/connection.h"
#include "tls/key_schedule.h"

namespace tls {

// Called once with the server's certificates (DER, in the order received; possibly empty). An
// error ends the handshake with exactly that error.
using PeerCertificateCallback = std::function<base::Status(const std::vector<Bytes>& rawCerts)>;

struct ClientConfig {
  std::string serverName;
  Fingerprint fingerprint;        // "Chrome" "133"
  bool hybridShare = true;        // see ProfileOptions::hybridShare
  PeerCertificateCallback verifyPeerCertificate;
  RandomSource random;            // empty: the system's secure random source
};

class Client : public Connection {
 public:
  explicit Client(ClientConfig config);
  ~Client() override;

  // Makes a fresh ClientHello from the fingerprint, with new random values and key shares.
  base::Status buildHello();
  // The ClientHello record; edits take effect at rebuildHello().
  ClientHello& hello() { return hello_; }
  // Marshals hello() again. Key shares follow the edited list: keys whose entries were removed are
  // dropped. The raw message, random and session id views change.
  base::Status rebuildHello();

  // The raw ClientHello handshake message (header included), writable in place until start().
  std::span<uint8_t> rawHello() { return raw_; }
  // Views into rawHello(): the 32-byte client random and the session id.
  std::span<uint8_t> clientRandom();
  std::span<uint8_t> sessionId();
  // The ephemeral X25519 key behind the X25519 key share, or null when there is none.
  const X25519Key* x25519Key() const;

  // Queues the ClientHello record from rawHello() as it stands; from here on, the session id
  // the server must echo and every offered value are read from those bytes.
  base::Status start();
  bool started() const { return state_ != State::kIdle; }

  // The server's certificates, from their arrival until the handshake ends.
  const std::vector<Bytes>& peerCertificates() const { return peerCerts_; }

 private:
  enum class State {
    kIdle,
    kReadServerHello,
    kReadEncryptedExtensions,
    kReadCertificate,
    kReadCertificateVerify,
    kReadFinished,
    kDone,
  };

  base::Status onHandshakeMessage(uint8_t type, ByteView message) override;
  base::Status doReadServerHello(ByteView message);
  base::Status doReadEncryptedExtensions(ByteView message);
  base::Status doReadCertificate(uint8_t type, ByteView message);
  base::Status doReadCertificateVerify(ByteView message);
  base::Status doReadFinished(ByteView message);
  base::Status sendClientFlight();
  // Gives back what only the handshake needed; from then on the record layer holds the keys.
  void dropHandshakeState();

  ClientConfig config_;
  State state_ = State::kIdle;
  ClientHello hello_;
  std::vector<KeySharePrivate> keys_;
  Bytes raw_;
  bool built_ = false;

  // What the sent ClientHello offered, read back from its bytes at start().
  ClientHello sent_;
  bool offeredBrotli_ = false;
  bool offeredAlps_ = false;
  std::vector<std::string> offeredAlpn_;
  std::vector<std::string> alpsProtocols_;
  std::vector<uint16_t> offeredSigAlgs_;

  Transcript transcript_;
  std::optional<KeySchedule> schedule_;
  TrafficSecrets hsSecrets_;
  bool sendClientAlps_ = false;
  std::vector<Bytes> peerCerts_;
  Pkey peerKey_;
};

}  // namespace tls
