#include "vlessmini/proxy/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "tls/crypto.h"

namespace vlessmini {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr size_t kNonceOffset = 20;
constexpr size_t kSaltLen = 20;
constexpr size_t kGcmTag = 16;

base::Error cryptoError(const char* what) {
  return base::Error(base::cat("reality: ", what, ": ", tls::opensslErrorText()));
}

}  // namespace

int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RealityKey deriveRealityAuthKey(base::ByteView shared, base::ByteView clientRandom) {
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  tls::Digest prk = tls::hkdfExtract(tls::Hash::kSha256, clientRandom.first(kSaltLen), shared);
  RealityKey key{};
  tls::hkdfExpand(tls::Hash::kSha256, prk.view(), base::ByteView(kInfo, sizeof kInfo), key);
  OPENSSL_cleanse(prk.bytes.data(), prk.bytes.size());
  return key;
}

std::array<uint8_t, 64> realityCertSignature(const RealityKey& authKey, base::ByteView ed25519Public) {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), ed25519Public.data(),
       ed25519Public.size(), out.data(), &len);
  return out;
}

RealitySessionPlain realitySessionPlain(uint32_t unixTime, const std::array<uint8_t, 8>& shortID) {
  RealitySessionPlain p{1, 8, 1, 0};
  p[4] = static_cast<uint8_t>(unixTime >> 24);
  p[5] = static_cast<uint8_t>(unixTime >> 16);
  p[6] = static_cast<uint8_t>(unixTime >> 8);
  p[7] = static_cast<uint8_t>(unixTime);
  std::copy(shortID.begin(), shortID.end(), p.begin() + 8);
  return p;
}

base::Status sealRealitySessionId(const RealityKey& authKey, base::ByteView clientRandom,
                                  const RealitySessionPlain& plain, base::ByteView aad,
                                  std::span<uint8_t, 32> out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, authKey.data(),
                         clientRandom.data() + kNonceOffset) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, out.data() + plain.size()) != 1) {
    return cryptoError("seal");
  }
  return base::ok();
}

base::Result<RealitySessionPlain> openRealitySessionId(const RealityKey& authKey,
                                                       base::ByteView clientRandom,
                                                       base::ByteView sealed, base::ByteView aad) {
  if (sealed.size() != 32 || clientRandom.size() != 32) {
    return base::Error("reality: session id is not 32 bytes");
  }
  RealitySessionPlain plain{};
  std::array<uint8_t, kGcmTag> tag;
  std::copy(sealed.begin() + 16, sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, authKey.data(),
                         clientRandom.data() + kNonceOffset) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), 16) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) != 1) {
    return cryptoError("open");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return base::Error("reality: session id does not open");
  }
  return plain;
}

namespace {

// One DER element: tag, then a definite length in its shortest form.
bool derElement(base::ByteReader& r, uint8_t& tag, base::ByteView& body) {
  uint8_t first = 0;
  if (!r.u8(tag) || !r.u8(first)) return false;
  size_t len = first;
  if (first & 0x80) {
    size_t n = first & 0x7f;
    if (n == 0 || n > 3) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!r.u8(b) || (i == 0 && b == 0)) return false;
      len = (len << 8) | b;
    }
    if (len < 0x80) return false;
  }
  return r.bytes(len, body);
}

bool derExpect(base::ByteReader& r, uint8_t want, base::ByteView& body) {
  uint8_t tag = 0;
  return derElement(r, tag, body) && tag == want;
}

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kExplicit0 = 0xa0;
// AlgorithmIdentifier of Ed25519 (RFC 8410): the OID 1.3.101.112 and no parameters.
constexpr uint8_t kEd25519Algorithm[] = {0x06, 0x03, 0x2b, 0x65, 0x70};

struct CertFields {
  base::ByteView keyAlgorithm;  // the subject key's AlgorithmIdentifier contents
  base::ByteView key;           // the subject public key bits
  base::ByteView signature;     // the signature value bits
};

// Walks the certificate's structure down to the subject public key and the signature value.
// A full X.509 decoder would also decode the key and every extension, which costs more than
// the rest of the check; the HMAC comparison is what authenticates.
std::optional<CertFields> parseCertificate(base::ByteView der) {
  base::ByteReader all(der);
  base::ByteView cert, tbs, sigAlg, sigBits, v;
  if (!derExpect(all, kSequence, cert) || !all.empty()) return std::nullopt;
  base::ByteReader c(cert);
  if (!derExpect(c, kSequence, tbs) || !derExpect(c, kSequence, sigAlg) ||
      !derExpect(c, kBitString, sigBits) || !c.empty()) {
    return std::nullopt;
  }
  base::ByteReader t(tbs);
  uint8_t tag = 0;
  if (!derElement(t, tag, v)) return std::nullopt;
  if (tag == kExplicit0 && !derExpect(t, kInteger, v)) return std::nullopt;  // version, then serial
  if (tag != kExplicit0 && tag != kInteger) return std::nullopt;
  for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
    if (!derExpect(t, kSequence, v)) return std::nullopt;
  }
  base::ByteView spki, alg, keyBits;
  if (!derExpect(t, kSequence, spki)) return std::nullopt;
  base::ByteReader k(spki);
  if (!derExpect(k, kSequence, alg) || !derExpect(k, kBitString, keyBits) || !k.empty()) return std::nullopt;
  if (keyBits.empty() || keyBits[0] != 0 || sigBits.empty() || sigBits[0] != 0) return std::nullopt;
  return CertFields{alg, keyBits.subspan(1), sigBits.subspan(1)};
}

}  // namespace

base::Status RealityVerifier::verify(const std::vector<base::Bytes>& rawCerts,
                                     const std::vector<std::vector<base::Bytes>>&) {
  if (rawCerts.empty()) return base::Error("no certs");
  auto cert = parseCertificate(rawCerts.front());
  if (!cert) return base::Error("x509: malformed certificate");
  if (!std::equal(cert->keyAlgorithm.begin(), cert->keyAlgorithm.end(), std::begin(kEd25519Algorithm),
                  std::end(kEd25519Algorithm)) ||
      cert->key.size() != 32) {
    return base::Error(kRealityFellBack);
  }
  std::array<uint8_t, 64> want = realityCertSignature(authKey, cert->key);
  if (cert->signature.size() != want.size() ||
      CRYPTO_memcmp(cert->signature.data(), want.data(), want.size()) != 0) {
    return base::Error(kRealityFellBack);
  }
  verified = true;
  return base::ok();
}

void RealityVerifier::wipe() { OPENSSL_cleanse(authKey.data(), authKey.size()); }

base::Status prepareRealityHello(tls::Client& client, const VlessConfig& cfg,
                                 RealityVerifier& verifier, uint32_t unixTime) {
  if (auto st = client.buildHello(); !st) return st;
  // The hybrid post-quantum group is dropped: the server's side of REALITY completes X25519 only.
  for (tls::Extension& e : client.hello().extensions) {
    if (e.type == tls::ext::kSupportedGroups) {
      std::erase(e.groups, tls::group::kX25519MLKEM768);
    } else if (e.type == tls::ext::kKeyShare) {
      std::erase_if(e.keyShares, [](const tls::KeyShareEntry& k) {
        return k.group == tls::group::kX25519MLKEM768;
      });
    }
  }
  if (auto st = client.rebuildHello(); !st) return st;

  std::span<uint8_t> raw = client.rawHello();
  std::span<uint8_t> sessionId = client.sessionId();
  if (raw.size() < tls::kHelloSessionIdOffset + 32 || sessionId.size() != 32) {
    return base::Error("clienthello too short");
  }
  // The session id is a view into the raw message, so zeroing it zeroes both.
  std::fill(sessionId.begin(), sessionId.end(), 0);
  RealitySessionPlain plain = realitySessionPlain(unixTime, cfg.shortID);

  const tls::X25519Key* eph = client.x25519Key();
  if (eph == nullptr) return base::Error("no ECDHE key");
  auto shared = eph->sharedSecret(cfg.publicKey);
  if (!shared) return shared.error();
  std::span<uint8_t> random = client.clientRandom();
  verifier.authKey = deriveRealityAuthKey(*shared, random);
  OPENSSL_cleanse(shared->data(), shared->size());

  std::array<uint8_t, 32> sealed{};
  if (auto st = sealRealitySessionId(verifier.authKey, random, plain, raw, sealed); !st) return st;
  std::copy(sealed.begin(), sealed.end(), sessionId.begin());
  return base::ok();
}

tls::ClientConfig realityClientConfig(const VlessConfig& cfg, std::shared_ptr<RealityVerifier> verifier,
                                      const RealityOptions& opts) {
  tls::ClientConfig config;
  config.serverName = cfg.serverName;
  config.fingerprint = tls::Fingerprint{"Chrome", "133"};
  config.random = opts.random;
  // The profile then leaves the hybrid share out with the very bytes that generating and removing
  // it would give, without the cost of generating it; prepareRealityHello still removes the group
  // should a profile list it.
  config.hybridShare = false;
  config.verifyPeerCertificate = [verifier](const std::vector<base::Bytes>& certs) {
    return verifier->verify(certs);
  };
  return config;
}

asio::awaitable<base::Result<std::unique_ptr<tls::Stream>>> realityHandshake(
    asio::ip::tcp::socket& tcp, VlessConfig cfg, RealityOptions opts) {
  // The verifier is shared with the callback, which the client keeps until it goes.
  auto verifier = std::make_shared<RealityVerifier>();
  tls::ClientConfig config = realityClientConfig(cfg, verifier, opts);
  auto stream = std::make_unique<tls::Stream>(std::move(tcp), std::move(config));
  int64_t now = opts.now ? opts.now() : systemUnixNow();
  base::Status st = prepareRealityHello(stream->client(), cfg, *verifier, static_cast<uint32_t>(now));
  if (st) st = co_await stream->handshake();
  // The stream keeps the verifier as long as it lives; the key has done its work.
  verifier->wipe();
  if (st && !verifier->verified) st = base::Error("reality not verified");
  if (!st) {
    tcp = std::move(stream->socket());
    co_return st.error();
  }
  co_return std::move(stream);
}

}  // namespace vlessmini
