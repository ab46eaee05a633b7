#include "tls/key_schedule.h"

#include <openssl/crypto.h>

namespace tls {

KeySchedule::KeySchedule(Hash h) : hash_(h) {}

KeySchedule::~KeySchedule() {
  OPENSSL_cleanse(&handshake_, sizeof handshake_);
  OPENSSL_cleanse(&master_, sizeof master_);
}

TrafficSecrets KeySchedule::handshakeSecrets(ByteView sharedSecret, const Digest& helloHash) {
  const size_t n = hashLen(hash_);
  std::array<uint8_t, kMaxHashLen> zeros{};
  ByteView zero(zeros.data(), n);
  Digest empty = hashOf(hash_, {});
  Digest early = hkdfExtract(hash_, zero, zero);
  Digest derived = deriveSecret(hash_, early.view(), "derived", empty);
  handshake_ = hkdfExtract(hash_, derived.view(), sharedSecret);
  TrafficSecrets out{deriveSecret(hash_, handshake_.view(), "c hs traffic", helloHash),
                     deriveSecret(hash_, handshake_.view(), "s hs traffic", helloHash)};
  Digest derived2 = deriveSecret(hash_, handshake_.view(), "derived", empty);
  master_ = hkdfExtract(hash_, derived2.view(), zero);
  return out;
}

TrafficSecrets KeySchedule::applicationSecrets(const Digest& serverFinishedHash) const {
  return {deriveSecret(hash_, master_.view(), "c ap traffic", serverFinishedHash),
          deriveSecret(hash_, master_.view(), "s ap traffic", serverFinishedHash)};
}

Digest KeySchedule::finishedVerifyData(const Digest& baseSecret, const Digest& transcript) const {
  Digest key;
  key.len = hashLen(hash_);
  hkdfExpandLabel(hash_, baseSecret.view(), "finished", {},
                  std::span<uint8_t>(key.bytes.data(), key.len));
  Digest out = hmac(hash_, key.view(), transcript.view());
  OPENSSL_cleanse(&key, sizeof key);
  return out;
}

}  // namespace tls
