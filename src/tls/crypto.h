// The libcrypto primitives the TLS 1.3 engine is built from, behind small value types: hashes and
// a running transcript, HKDF (RFC 5869) with the TLS 1.3 label form, X25519 key pairs, peer public
// keys taken from X.509 DER, and CertificateVerify signature checks. Nothing here allocates per
// record; the AEADs live in record_protection.h.
#pragma once

#include <array>
#include <string>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace tls {

using base::ByteView;
using base::Bytes;

// Fills its argument with unpredictable bytes. Tests pass a deterministic one.
using RandomSource = std::function<void(std::span<uint8_t>)>;
// The system's secure random source (RAND_bytes).
RandomSource systemRandom();

enum class Hash { kSha256, kSha384 };
size_t hashLen(Hash h);
const EVP_MD* evpMd(Hash h);

constexpr size_t kMaxHashLen = 48;

// A digest of at most 48 bytes.
struct Digest {
  std::array<uint8_t, kMaxHashLen> bytes{};
  size_t len = 0;
  ByteView view() const { return {bytes.data(), len}; }
};

Digest hashOf(Hash h, ByteView data);
Digest hmac(Hash h, ByteView key, ByteView data);

// The running handshake transcript. Messages arrive before the hash is known (the ClientHello
// precedes the server's choice of suite), so they are kept until setHash and hashed from then on.
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void setHash(Hash h);
  void add(ByteView message);
  // The hash of everything added so far; the transcript goes on.
  Digest current() const;
  bool hashKnown() const { return ctx_ != nullptr; }
  // Frees everything: the transcript is as newly made.
  void reset();

 private:
  Hash hash_ = Hash::kSha256;
  EVP_MD_CTX* ctx_ = nullptr;
  EVP_MD_CTX* scratch_ = nullptr;
  Bytes pending_;
};

// HKDF-Extract(salt, ikm).
Digest hkdfExtract(Hash h, ByteView salt, ByteView ikm);
// HKDF-Expand(prk, info, out.size()).
void hkdfExpand(Hash h, ByteView prk, ByteView info, std::span<uint8_t> out);
// HKDF-Expand-Label of RFC 8446 section 7.1 ("tls13 " + label).
void hkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                     std::span<uint8_t> out);
Digest deriveSecret(Hash h, ByteView secret, std::string_view label, const Digest& transcript);

// Owns an EVP_PKEY.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An X25519 key pair: the private key stays readable because the REALITY layer derives its own
// secret from the ephemeral key of the key share. The private bytes are wiped when a key is
// destroyed or moved from, so a finished handshake leaves no copy of them in freed memory.
class X25519Key {
 public:
  static constexpr size_t kLen = 32;

  X25519Key() = default;
  X25519Key(const X25519Key&) = default;
  X25519Key& operator=(const X25519Key&) = default;
  X25519Key(X25519Key&& other) noexcept;
  X25519Key& operator=(X25519Key&& other) noexcept;
  ~X25519Key();

  // A key made from 32 random bytes of `rng`.
  static base::Result<X25519Key> generate(const RandomSource& rng);
  static base::Result<X25519Key> fromPrivate(ByteView priv);

  const std::array<uint8_t, kLen>& privateKey() const { return priv_; }
  const std::array<uint8_t, kLen>& publicKey() const { return pub_; }
  // X25519(private, peer). An all-zero result (a small-order peer point) is refused.
  base::Result<std::array<uint8_t, kLen>> sharedSecret(ByteView peerPublic) const;

 private:
  std::array<uint8_t, kLen> priv_{};
  std::array<uint8_t, kLen> pub_{};
};

// TLS SignatureScheme code points this engine can verify.
namespace sigscheme {
constexpr uint16_t kEcdsaP256Sha256 = 0x0403;
constexpr uint16_t kEcdsaP384Sha384 = 0x0503;
constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
constexpr uint16_t kEd25519 = 0x0807;
}  // namespace sigscheme

// The subject public key of an X.509 certificate in DER.
base::Result<Pkey> certificatePublicKey(ByteView der);

// Checks `signature` by `key` over `content` under `scheme`; the key type (and for ECDSA the
// curve) must be the one the scheme names.
base::Status verifySignature(uint16_t scheme, EVP_PKEY* key, ByteView content, ByteView signature);

// The content a TLS 1.3 CertificateVerify signs (RFC 8446 section 4.4.3).
Bytes certificateVerifyContent(bool server, const Digest& transcript);

// Signs with an Ed25519 private key (the server role's certificate key).
base::Result<Bytes> signEd25519(EVP_PKEY* key, ByteView content);

// The text of the last libcrypto error, for error messages.
std::string opensslErrorText();

}  // namespace tls
