// REALITY on top of the browser-shaped TLS client: the ClientHello's session id carries a sealed
// token keyed by X25519 between the key share's ephemeral key and the server's static key, and a
// genuine server proves the same key by the HMAC it puts in its certificate's signature field.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "tls/client.h"
#include "tls/stream.h"
#include "vlessmini/proxy/vless.h"

namespace vlessmini {

// Unix time in whole seconds.
using UnixClock = std::function<int64_t()>;
int64_t systemUnixNow();

// The text every REALITY certificate refusal ends with.
inline constexpr const char* kRealityFellBack = "REALITY auth failed: server fell back to dest";

using RealityKey = std::array<uint8_t, 32>;
using RealitySessionPlain = std::array<uint8_t, 16>;

// HKDF-SHA256(shared, salt = random[0..19], info = "REALITY"), 32 bytes.
RealityKey deriveRealityAuthKey(base::ByteView shared, base::ByteView clientRandom);
// HMAC-SHA512 under the auth key over the certificate's raw Ed25519 public key: what a genuine
// server puts in its certificate's signature field.
std::array<uint8_t, 64> realityCertSignature(const RealityKey& authKey, base::ByteView ed25519Public);
// The 16-byte plaintext: client version 1.8.1, a reserved byte, the time, the short id.
RealitySessionPlain realitySessionPlain(uint32_t unixTime, const std::array<uint8_t, 8>& shortID);
// AES-256-GCM under the auth key with nonce random[20..31] and the ClientHello (session id all
// zero) as additional data: seals the plaintext into 32 bytes, or opens them again.
base::Status sealRealitySessionId(const RealityKey& authKey, base::ByteView clientRandom,
                                  const RealitySessionPlain& plain, base::ByteView aad,
                                  std::span<uint8_t, 32> out);
base::Result<RealitySessionPlain> openRealitySessionId(const RealityKey& authKey,
                                                       base::ByteView clientRandom,
                                                       base::ByteView sealed, base::ByteView aad);

// The certificate check of one handshake.
struct RealityVerifier {
  RealityKey authKey{};
  bool verified = false;

  RealityVerifier() = default;
  RealityVerifier(const RealityVerifier&) = default;
  RealityVerifier& operator=(const RealityVerifier&) = default;
  ~RealityVerifier() { wipe(); }
  // Zeroes the auth key: it is needed only until the server's certificate has been checked.
  void wipe();

  // rawCerts: the server's certificates (DER) in the order received; verifiedChains is ignored
  // (the TLS client does no chain validation of its own).
  base::Status verify(const std::vector<base::Bytes>& rawCerts,
                      const std::vector<std::vector<base::Bytes>>& verifiedChains = {});
};

struct RealityOptions {
  UnixClock now;              // empty: the system clock
  tls::RandomSource random;   // empty: the system's secure random source
};

// The TLS client's configuration for one REALITY handshake, its certificate callback bound to
// `verifier`.
tls::ClientConfig realityClientConfig(const VlessConfig& cfg, std::shared_ptr<RealityVerifier> verifier,
                                      const RealityOptions& opts = {});

// Builds the ClientHello on `client` (twice: once as the profile makes it, once after the hybrid
// group is removed) and seals the session id; `verifier` gets the auth key. The client must have
// been made with a certificate callback bound to `verifier`.
base::Status prepareRealityHello(tls::Client& client, const VlessConfig& cfg,
                                 RealityVerifier& verifier, uint32_t unixTime);

// The handshake over an open TCP socket, cancelled with the awaiting coroutine. On success the
// socket lives on inside the returned stream; on failure it is handed back in `tcp`, open: the
// caller closes it.
asio::awaitable<base::Result<std::unique_ptr<tls::Stream>>> realityHandshake(
    asio::ip::tcp::socket& tcp, VlessConfig cfg, RealityOptions opts = {});

}  // namespace vlessmini
