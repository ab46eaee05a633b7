// The TLS 1.3 key schedule of RFC 8446 section 7.1 for a full (EC)DHE handshake without PSK.
#pragma once

#include "tls/crypto.h"

namespace tls {

struct TrafficSecrets {
  Digest client;
  Digest server;
};

class KeySchedule {
 public:
  explicit KeySchedule(Hash h);
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  Hash hash() const { return hash_; }

  // From the (EC)DHE shared secret and the hash of ClientHello..ServerHello: the handshake
  // traffic secrets. Keeps the master secret for applicationSecrets.
  TrafficSecrets handshakeSecrets(ByteView sharedSecret, const Digest& helloHash);
  // From the hash of ClientHello..server Finished: the first application traffic secrets.
  TrafficSecrets applicationSecrets(const Digest& serverFinishedHash) const;

  // Finished.verify_data for a base (handshake traffic) secret over a transcript hash.
  Digest finishedVerifyData(const Digest& baseSecret, const Digest& transcript) const;

  // Exposed for the known-answer tests.
  const Digest& handshakeSecret() const { return handshake_; }
  const Digest& masterSecret() const { return master_; }

 private:
  Hash hash_;
  Digest handshake_;
  Digest master_;
};

}  // namespace tls
