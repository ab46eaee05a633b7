// REALITY pieces without a network: the sealed session id recomputed independently with
// libcrypto from the server's side of the key exchange, the ClientHello edits, the certificate
// check on crafted certificates, and whole handshakes against the in-memory server role.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>

#include "status_assertions.h"
#include "tls/client.h"
#include "tls/server.h"
#include "tls/test_util.h"
#include "vlessmini/proxy/reality.h"
#include "vlessmini/proxy/server_params.h"

namespace vlessmini {
namespace {

using base::Bytes;
using base::ByteView;

constexpr uint32_t kNow = 1767225600;  // 2026-01-01 00:00:00 UTC

Bytes x25519(ByteView priv, ByteView peerPub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  Bytes out(32);
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(c, p), 1);
  EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &len), 1);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  return out;
}

Bytes hkdf(ByteView ikm, ByteView salt, std::string info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(c, out.data(), n, params), 1);
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(kdf);
  return out;
}

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

struct ServerKey {
  tls::X25519Key key;
};

ServerKey serverKey() {
  return {*tls::X25519Key::fromPrivate(tls::testing::unhex(
      "c8a3f6b3d1e2a4b5c6d7e8f90112233445566778899aabbccddeeff001122334"))};
}

VlessConfig config(const ServerKey& sk) {
  VlessConfig cfg;
  cfg.host = "192.0.2.7";
  cfg.port = 8443;
  cfg.serverName = "www.example.com";
  cfg.publicKey = sk.key.publicKey();
  cfg.shortID = {0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0};
  return cfg;
}

std::unique_ptr<tls::Client> makeClient(std::shared_ptr<RealityVerifier> v, uint64_t seed) {
  RealityOptions opts;
  opts.random = tls::testing::seededRandom(seed);
  VlessConfig cfg;
  cfg.serverName = "www.example.com";
  return std::make_unique<tls::Client>(realityClientConfig(cfg, v, opts));
}

TEST(RealityHello, SessionIdIsTheSealedTokenRecomputedFromTheServerSide) {
  ServerKey sk = serverKey();
  auto v = std::make_shared<RealityVerifier>();
  auto client = makeClient(v, 7);
  ASSERT_OK(prepareRealityHello(*client, config(sk), *v, kNow));

  Bytes raw(client->rawHello().begin(), client->rawHello().end());
  auto hello = tls::ClientHello::parse(raw);
  ASSERT_OK(hello);
  const tls::Extension* shares = hello->find(tls::ext::kKeyShare);
  ASSERT_NE(shares, nullptr);
  Bytes clientPub;
  for (const auto& ks : shares->keyShares) {
    EXPECT_NE(ks.group, tls::group::kX25519MLKEM768);
    if (ks.group == tls::group::kX25519) clientPub = ks.data;
  }
  ASSERT_EQ(clientPub.size(), 32u) << "no X25519 key share left";
  const tls::Extension* groups = hello->find(tls::ext::kSupportedGroups);
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(std::count(groups->groups.begin(), groups->groups.end(), tls::group::kX25519MLKEM768), 0);
  EXPECT_NE(std::count(groups->groups.begin(), groups->groups.end(), tls::group::kX25519), 0);

  // The server's view: its static private key and the client's share.
  Bytes shared = x25519(sk.key.privateKey(), clientPub);
  ByteView random(hello->random);
  Bytes authKey = hkdf(shared, random.first(20), "REALITY", 32);
  EXPECT_EQ(Bytes(v->authKey.begin(), v->authKey.end()), authKey);
  Bytes aad = raw;
  std::fill(aad.begin() + 39, aad.begin() + 71, 0);
  Bytes plain = tls::testing::unhex("01080100");
  for (int shift : {24, 16, 8, 0}) plain.push_back(static_cast<uint8_t>(kNow >> shift));
  plain.insert(plain.end(), {0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0});
  Bytes want = aesGcmSeal(authKey, random.subspan(20, 12), plain, aad);
  EXPECT_EQ(tls::testing::hex(ByteView(raw).subspan(39, 32)), tls::testing::hex(want));
  EXPECT_EQ(hello->sessionId, want);
  EXPECT_EQ(raw[38], 32);
}

// Generating the hybrid share and editing it out must put the same bytes on the wire as never
// generating it, which is how the dial builds its ClientHello.
TEST(RealityHello, EditingTheHybridGroupOutMatchesLeavingItOut) {
  ServerKey sk = serverKey();
  Bytes raw[2];
  for (bool hybrid : {false, true}) {
    auto v = std::make_shared<RealityVerifier>();
    RealityOptions opts;
    opts.random = tls::testing::seededRandom(21);
    tls::ClientConfig cc = realityClientConfig(config(sk), v, opts);
    cc.hybridShare = hybrid;
    tls::Client client(std::move(cc));
    ASSERT_OK(prepareRealityHello(client, config(sk), *v, kNow));
    raw[hybrid].assign(client.rawHello().begin(), client.rawHello().end());
  }
  EXPECT_EQ(tls::testing::hex(raw[0]), tls::testing::hex(raw[1]));
}

// A certificate whose signature BIT STRING is replaced by `sig`, with the lengths re-encoded.
Bytes withSignature(const Bytes& der, ByteView sig) {
  auto readLen = [&](size_t& at) {
    size_t len = der[at++];
    if (len & 0x80) {
      size_t n = len & 0x7f;
      len = 0;
      while (n--) len = (len << 8) | der[at++];
    }
    return len;
  };
  auto putTlv = [](Bytes& out, uint8_t tag, ByteView body) {
    out.push_back(tag);
    size_t n = body.size();
    if (n < 128) {
      out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
      out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
      out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
  };
  size_t at = 1;
  readLen(at);
  size_t inner = at;
  for (int i = 0; i < 2; ++i) {  // tbsCertificate, signatureAlgorithm
    ++at;
    size_t len = readLen(at);
    at += len;
  }
  Bytes body(der.begin() + static_cast<ptrdiff_t>(inner), der.begin() + static_cast<ptrdiff_t>(at));
  Bytes bits{0};
  bits.insert(bits.end(), sig.begin(), sig.end());
  putTlv(body, 0x03, bits);
  Bytes out;
  putTlv(out, 0x30, body);
  return out;
}

Bytes rawPublic(EVP_PKEY* key) {
  Bytes pub(32);
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  return pub;
}

Bytes ecdsaCert() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

TEST(RealityVerify, AcceptsOnlyTheHmacOfTheEd25519Key) {
  RealityVerifier base;
  for (size_t i = 0; i < base.authKey.size(); ++i) base.authKey[i] = static_cast<uint8_t>(i * 7);
  auto cert = tls::testing::makeEd25519Cert("reality");
  auto mac = realityCertSignature(base.authKey, rawPublic(cert.key.get()));
  Bytes good = withSignature(cert.der, mac);
  Bytes longer = mac.size() ? Bytes(mac.begin(), mac.end()) : Bytes();
  longer.push_back(0);
  Bytes flipped(mac.begin(), mac.end());
  flipped[63] ^= 1;

  struct Case {
    const char* name;
    std::vector<Bytes> certs;
    std::string err;  // empty: accepted
  };
  const std::string fellBack = "REALITY auth failed: server fell back to dest";
  const Case cases[] = {
      {"genuine", {good}, ""},
      {"genuine, further certificates ignored", {good, ecdsaCert()}, ""},
      {"no certificates", {}, "no certs"},
      {"ECDSA certificate", {ecdsaCert()}, fellBack},
      {"Ed25519 signed the ordinary way", {cert.der}, fellBack},
      {"one bit off", {withSignature(cert.der, flipped)}, fellBack},
      {"expected bytes then one more", {withSignature(cert.der, longer)}, fellBack},
      {"expected bytes cut short", {withSignature(cert.der, ByteView(mac).first(63))}, fellBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealityVerifier v = base;
    auto st = v.verify(c.certs);
    if (c.err.empty()) {
      EXPECT_OK(st);
      EXPECT_TRUE(v.verified);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_FALSE(v.verified);
    }
  }
  RealityVerifier v = base;
  auto st = v.verify({Bytes{0x30, 0x03, 0x02, 0x01}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "x509: malformed certificate");
  // Trailing bytes after the certificate are not a certificate either.
  Bytes trailing = good;
  trailing.push_back(0);
  v = base;
  EXPECT_EQ(v.verify({trailing}).error().message(), "x509: malformed certificate");
}

// Client and the in-memory server role: the server answers with either the certificate a
// genuine REALITY server makes or an ordinary Ed25519 one.
base::Status handshake(bool genuine, const VlessConfig& cfg, const ServerKey& sk) {
  auto v = std::make_shared<RealityVerifier>();
  auto client = makeClient(v, 11);
  if (auto st = prepareRealityHello(*client, cfg, *v, kNow); !st) return st;
  auto cert = tls::testing::makeEd25519Cert("reality");
  if (genuine) {
    // The server derives the key from its side, as the development server does.
    auto hello = tls::ClientHello::parse(client->rawHello());
    Bytes pub;
    for (const auto& ks : hello->find(tls::ext::kKeyShare)->keyShares) {
      if (ks.group == tls::group::kX25519) pub = ks.data;
    }
    auto shared = sk.key.sharedSecret(pub);
    auto key = deriveRealityAuthKey(*shared, hello->random);
    cert.der = withSignature(cert.der, realityCertSignature(key, rawPublic(cert.key.get())));
  }
  tls::ServerConfig sc;
  sc.certificateChain = {cert.der};
  sc.privateKey = std::move(cert.key);
  tls::Server server(std::move(sc));
  if (auto st = client->start(); !st) return st;
  for (int i = 0; i < 10 && !client->handshakeDone() && !client->failure(); ++i) {
    tls::testing::deliver(*client, server);
    tls::testing::deliver(server, *client);
  }
  if (client->failure()) return *client->failure();
  if (!client->handshakeDone()) return base::Error("handshake did not finish");
  return v->verified ? base::ok() : base::Status(base::Error("reality not verified"));
}

TEST(RealityHandshake, CompletesOnlyWithTheGenuineCertificate) {
  ServerKey sk = serverKey();
  VlessConfig cfg = config(sk);
  auto ok = handshake(true, cfg, sk);
  EXPECT_OK(ok);
  auto refused = handshake(false, cfg, sk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "REALITY auth failed: server fell back to dest");
}

TEST(ServerParams, DecodesAndRefusesAsTheEngineDoes) {
  std::string key = base64URLEncode(Bytes(32, 0xfb));  // 0xfb bytes use the "-" and "_" digits
  auto cfg = parseServerParams("h", 443, "01234567-89ab-cdef-0123-456789ABCDEF", key, " 0a1b ", "sni");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->shortID, (std::array<uint8_t, 8>{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cfg->publicKey[31], 0xfb);

  struct Case {
    std::string uuid, key, shortID, err;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"0123", key, "0a", "invalid uuid: expected 32 hex chars"},
      {id, base64URLEncode(Bytes(31, 1)), "0a", "publicKey must be 32 bytes"},
      {id, key + "=", "0a", "invalid publicKey: illegal base64 data at input byte 43"},
      {id, std::string(42, 'A') + "+/", "0a",
       "invalid publicKey: illegal base64 data at input byte 42"},
      {id, key, "abc", "invalid shortID: hex: odd length"},
      {id, key, "", "invalid shortID: <nil>"},
      {id, key, "0g", "invalid shortID: hex: invalid byte: U+0067 'g'"},
      {id, key, "001122334455667788", "invalid shortID: more than 16 hex digits"},
  };
  for (const Case& c : cases) {
    auto r = parseServerParams("h", 443, c.uuid, c.key, c.shortID, "sni");
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace vlessmini
