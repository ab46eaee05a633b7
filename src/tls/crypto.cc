/*
 * Wraps libcrypto in small value-returning functions for the TLS 1.3 key schedule and handshake
 * authentication. Handshake bytes gather in a Transcript, whose digest is the input that
 * deriveSecret and certificateVerifyContent take. Secrets flow down one chain: deriveSecret calls
 * hkdfExpandLabel, which encodes the label for hkdfExpand, which loops over hmac.
 * certificatePublicKey yields the key form that verifySignature checks with. Key and signature
 * operations report failure through Result or Status, while the hash, HMAC and HKDF functions have
 * no error return.
 */
#include "tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "base/format.h"

namespace tls {

// Takes the oldest entry of the thread's libcrypto error queue, usually the root cause, then
// empties the queue so that leftovers are not blamed on a later, unrelated failure. Call it once
// per failure: a second call finds nothing and gives the generic text.
std::string opensslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "libcrypto failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A RandomSource returns nothing, so a failure can't be reported to the caller and ends the
// process instead.
RandomSource systemRandom() {
  return [](std::span<uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      // Without randomness nothing here is safe; libcrypto only fails this when the system
      // source is unavailable.
      std::abort();
    }
  };
}

// Must agree with evpMd and stay within kMaxHashLen, the fixed size of Digest::bytes.
size_t hashLen(Hash h) { return h == Hash::kSha384 ? 48 : 32; }
const EVP_MD* evpMd(Hash h) { return h == Hash::kSha384 ? EVP_sha384() : EVP_sha256(); }

Digest hashOf(Hash h, ByteView data) {
  Digest d;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.bytes.data(), &n, evpMd(h), nullptr);
  d.len = n;
  return d;
}

Digest hmac(Hash h, ByteView key, ByteView data) {
  Digest d;
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  // An empty view may carry a null pointer, so a valid address with length zero stands in for it.
  HMAC(evpMd(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), d.bytes.data(), &n);
  d.len = n;
  return d;
}

Transcript::Transcript() = default;
Transcript::~Transcript() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_CTX_free(scratch_);
}

// Nulling both pointers keeps the destructor from freeing them twice, and a null ctx_ sends add()
// back to buffering. Assigning a new Bytes drops the old storage, which clear() would keep.
void Transcript::reset() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_CTX_free(scratch_);
  ctx_ = nullptr;
  scratch_ = nullptr;
  hash_ = Hash::kSha256;
  pending_ = Bytes();
}

// Replays the buffered messages into the new hash, then releases them. Call it once per handshake:
// pending_ is empty afterwards, so a second call would start a hash that lacks everything added
// before.
void Transcript::setHash(Hash h) {
  hash_ = h;
  EVP_MD_CTX_free(ctx_);
  ctx_ = EVP_MD_CTX_new();
  if (scratch_ == nullptr) scratch_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, evpMd(h), nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
  pending_.shrink_to_fit();
}

void Transcript::add(ByteView message) {
  if (ctx_ == nullptr) {
    pending_.insert(pending_.end(), message.begin(), message.end());
  } else {
    EVP_DigestUpdate(ctx_, message.data(), message.size());
  }
}

// Finalizing ends a digest context, so a copy in scratch_ is finalized and ctx_ can take more
// messages. Before setHash the buffered bytes are hashed with the default SHA-256.
Digest Transcript::current() const {
  if (ctx_ == nullptr) return hashOf(hash_, pending_);
  Digest d;
  unsigned int n = 0;
  EVP_MD_CTX_copy_ex(scratch_, ctx_);
  EVP_DigestFinal_ex(scratch_, d.bytes.data(), &n);
  d.len = n;
  return d;
}

Digest hkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  std::array<uint8_t, kMaxHashLen> zeros{};
  // RFC 5869 replaces an absent salt with one hash length of zeros.
  if (salt.empty()) salt = ByteView(zeros.data(), hashLen(h));
  return hmac(h, salt, ikm);
}

void hkdfExpand(Hash h, ByteView prk, ByteView info, std::span<uint8_t> out) {
  // T(i) = HMAC(prk, T(i-1) | info | i); a small stack buffer suffices for TLS labels.
  uint8_t buf[kMaxHashLen + 512 + 1];
  size_t done = 0;
  size_t prev = 0;
  // With SHA-256 and 48 bytes wanted, round 1 gives 32 and round 2 the remaining 16. The counter
  // is a single byte, so out may span at most 255 digests.
  for (uint8_t i = 1; done < out.size(); ++i) {
    size_t n = prev;
    std::memcpy(buf + n, info.data(), info.size());
    n += info.size();
    buf[n++] = i;
    Digest t = hmac(h, prk, ByteView(buf, n));
    size_t take = std::min(t.len, out.size() - done);
    std::memcpy(out.data() + done, t.bytes.data(), take);
    done += take;
    // The whole digest is kept for the next round, even if only part of it was output. In the
    // first round prev is 0, so info starts at the front of buf.
    std::memcpy(buf, t.bytes.data(), t.len);
    prev = t.len;
  }
}

// Encodes a two-byte output length, then the label and the context, each behind a one-byte length.
// For 16 bytes, label "key" and no context, info is 00 10, 09, "tls13 key", 00: 13 bytes. The
// one-byte lengths limit label to 249 bytes and context to 255.
void hkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                     std::span<uint8_t> out) {
  uint8_t info[2 + 1 + 255 + 1 + 255];
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  static constexpr std::string_view kPrefix = "tls13 ";
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<uint8_t>(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  hkdfExpand(h, secret, ByteView(info, n), out);
}

// Takes the transcript already hashed; its digest becomes the context, and the secret is one hash
// length long.
Digest deriveSecret(Hash h, ByteView secret, std::string_view label, const Digest& transcript) {
  Digest d;
  d.len = hashLen(h);
  hkdfExpandLabel(h, secret, label, transcript.view(), std::span<uint8_t>(d.bytes.data(), d.len));
  return d;
}

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

X25519Key::X25519Key(X25519Key&& other) noexcept : priv_(other.priv_), pub_(other.pub_) {
  OPENSSL_cleanse(other.priv_.data(), kLen);
}

X25519Key& X25519Key::operator=(X25519Key&& other) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    priv_ = other.priv_;
    pub_ = other.pub_;
    OPENSSL_cleanse(other.priv_.data(), kLen);
  }
  return *this;
}

X25519Key::~X25519Key() { OPENSSL_cleanse(priv_.data(), kLen); }

// Keeps the private bytes exactly as given and lets libcrypto compute the matching public key.
base::Result<X25519Key> X25519Key::fromPrivate(ByteView priv) {
  if (priv.size() != kLen) return base::Error("tls: bad X25519 private key length");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return base::Error("tls: X25519: " + opensslErrorText());
  X25519Key k;
  std::memcpy(k.priv_.data(), priv.data(), kLen);
  size_t n = kLen;
  if (EVP_PKEY_get_raw_public_key(key.get(), k.pub_.data(), &n) != 1 || n != kLen) {
    return base::Error("tls: X25519: " + opensslErrorText());
  }
  return k;
}

base::Result<X25519Key> X25519Key::generate(const RandomSource& rng) {
  std::array<uint8_t, kLen> priv;
  rng(priv);
  auto k = fromPrivate(priv);
  // fromPrivate has made its own copy by now, so the stack copy can be wiped whether or not it
  // succeeded.
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

base::Result<std::array<uint8_t, X25519Key::kLen>> X25519Key::sharedSecret(ByteView peerPublic) const {
  if (peerPublic.size() != kLen) return base::Error("tls: bad X25519 public key length");
  Pkey self(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv_.data(), kLen));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), kLen));
  if (!self || !peer) return base::Error("tls: X25519: " + opensslErrorText());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(self.get(), nullptr), &EVP_PKEY_CTX_free);
  std::array<uint8_t, kLen> out{};
  size_t n = kLen;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1 && n == kLen;
  static const std::array<uint8_t, kLen> kZero{};
  // A failed derivation and an all-zero result give the same error. The comparison runs in
  // constant time because out is secret.
  if (!ok || CRYPTO_memcmp(out.data(), kZero.data(), kLen) == 0) {
    ERR_clear_error();
    return base::Error("tls: X25519 shared secret is all zero");
  }
  return out;
}

base::Result<Pkey> certificatePublicKey(ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return base::Error("tls: cannot parse certificate: " + opensslErrorText());
  // d2i_X509 moves p past what it parsed, so p must land exactly on the end of the input.
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return base::Error("tls: trailing data after certificate");
  }
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate and Pkey
  // must free it.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (key == nullptr) return base::Error("tls: certificate public key: " + opensslErrorText());
  return Pkey(key);
}

namespace {

bool curveIs(EVP_PKEY* key, const char* want) {
  char name[64] = {0};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) {
    return false;
  }
  return std::strcmp(name, want) == 0;
}

}  // namespace

base::Status verifySignature(uint16_t scheme, EVP_PKEY* key, ByteView content, ByteView signature) {
  // Stays null for Ed25519, which hashes internally and takes no separate digest.
  const EVP_MD* md = nullptr;
  bool pss = false;
  int type = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case sigscheme::kEd25519:
      if (type != EVP_PKEY_ED25519) return base::Error("tls: signature scheme does not match the certificate key");
      break;
    case sigscheme::kEcdsaP256Sha256:
      if (type != EVP_PKEY_EC || !curveIs(key, "prime256v1")) {
        return base::Error("tls: signature scheme does not match the certificate key");
      }
      md = EVP_sha256();
      break;
    case sigscheme::kEcdsaP384Sha384:
      if (type != EVP_PKEY_EC || !curveIs(key, "secp384r1")) {
        return base::Error("tls: signature scheme does not match the certificate key");
      }
      md = EVP_sha384();
      break;
    case sigscheme::kRsaPssRsaeSha256:
    case sigscheme::kRsaPssRsaeSha384:
    case sigscheme::kRsaPssRsaeSha512:
      if (type != EVP_PKEY_RSA) return base::Error("tls: signature scheme does not match the certificate key");
      md = scheme == sigscheme::kRsaPssRsaeSha256   ? EVP_sha256()
           : scheme == sigscheme::kRsaPssRsaeSha384 ? EVP_sha384()
                                                     : EVP_sha512();
      pss = true;
      break;
    default:
      return base::Error(base::cat("tls: unsupported signature scheme ", scheme));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return base::Error("tls: verify init: " + opensslErrorText());
  }
  // TLS 1.3 fixes the PSS parameters: the salt is as long as the digest, and MGF1 uses the same
  // hash. They must be set after the init call, which supplies pctx; ctx owns it, so it isn't
  // freed here.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return base::Error("tls: verify init: " + opensslErrorText());
  }
  // Ed25519 works only through this one-shot call, not through incremental updates. The result is
  // 1 for a valid signature, and 0 or a negative value otherwise, hence the test against exactly
  // 1.
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                            content.size());
  ERR_clear_error();
  if (rc != 1) return base::Error("tls: invalid signature in CertificateVerify");
  return base::ok();
}

Bytes certificateVerifyContent(bool server, const Digest& transcript) {
  static constexpr std::string_view kServer = "TLS 1.3, server CertificateVerify";
  static constexpr std::string_view kClient = "TLS 1.3, client CertificateVerify";
  std::string_view label = server ? kServer : kClient;
  // Filling with 0x20 leaves the 64 leading spaces in place; the label, a zero byte and the digest
  // overwrite the rest. With SHA-256 the total is 64 + 33 + 1 + 32 = 130 bytes.
  Bytes out(64 + label.size() + 1 + transcript.len, 0x20);
  std::memcpy(out.data() + 64, label.data(), label.size());
  out[64 + label.size()] = 0;
  std::memcpy(out.data() + 64 + label.size() + 1, transcript.bytes.data(), transcript.len);
  return out;
}

base::Result<Bytes> signEd25519(EVP_PKEY* key, ByteView content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // An Ed25519 signature is 64 bytes; n goes in as the room available and comes back as the length
  // written.
  size_t n = 64;
  Bytes sig(n);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, content.data(), content.size()) != 1) {
    return base::Error("tls: Ed25519 sign: " + opensslErrorText());
  }
  sig.resize(n);
  return sig;
}

}  // namespace tls
