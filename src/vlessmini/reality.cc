#include "vlessmini/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "tls/crypto.h"

namespace vlessmini {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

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

base::Status realityVerifier::verify(const std::vector<base::Bytes>& rawCerts,
                                     const std::vector<std::vector<base::Bytes>>&) {
  if (rawCerts.empty()) return base::Error("no certs");
  const base::Bytes& der = rawCerts.front();
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Error(base::cat("x509: malformed certificate: ", tls::opensslErrorText()));
  if (p != der.data() + der.size()) return base::Error("x509: trailing data");

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return base::Error(kRealityFellBack);
  }
  std::array<uint8_t, 32> pub{};
  size_t pubLen = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &pubLen) != 1 || pubLen != pub.size()) {
    return base::Error(kRealityFellBack);
  }
  std::array<uint8_t, 64> want = realityCertSignature(authKey, pub);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  if (sig == nullptr || ASN1_STRING_length(sig) != static_cast<int>(want.size()) ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), want.data(), want.size()) != 0) {
    return base::Error(kRealityFellBack);
  }
  verified = true;
  return base::ok();
}

base::Status prepareRealityHello(tls::Client& client, const vlessConfig& cfg,
                                 realityVerifier& verifier, uint32_t unixTime) {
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

asio::awaitable<base::Result<std::unique_ptr<tls::Stream>>> realityHandshake(
    asio::ip::tcp::socket& tcp, vlessConfig cfg, realityOptions opts) {
  // The verifier is shared with the callback, which the client keeps until it goes.
  auto verifier = std::make_shared<realityVerifier>();
  tls::ClientConfig config;
  config.serverName = cfg.serverName;
  config.fingerprint = tls::Fingerprint{"Chrome", "133"};
  config.random = opts.random;
  config.verifyPeerCertificate = [verifier](const std::vector<base::Bytes>& certs) {
    return verifier->verify(certs);
  };
  auto stream = std::make_unique<tls::Stream>(std::move(tcp), std::move(config));
  int64_t now = opts.now ? opts.now() : systemUnixNow();
  base::Status st = prepareRealityHello(stream->client(), cfg, *verifier, static_cast<uint32_t>(now));
  if (st) st = co_await stream->handshake();
  if (st && !verifier->verified) st = base::Error("reality not verified");
  if (!st) {
    tcp = std::move(stream->socket());
    co_return st.error();
  }
  co_return std::move(stream);
}

}  // namespace vlessmini
