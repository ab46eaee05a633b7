// Chrome 133's first ClientHello on a new connection, field by field. Everything that decides the
// shape of the message is in this file, so a comparison against a captured browser hello has one
// place to look.
//
// Shape (per connection, random parts marked *):
//   legacy_version 0x0303, random*, session id* (32 bytes: middlebox compatibility mode)
//   cipher suites: GREASE*, 1301 1302 1303, c02b c02f c02c c030, cca9 cca8, c013 c014, 009c 009d,
//                  002f 0035
//   compression: null only
//   extensions: GREASE* (empty) first, then these in a fresh random order* per connection,
//     then GREASE* (one zero byte) last, then padding only when the rule of marshal() asks:
//       server_name (omitted for IP literals), extended_master_secret, renegotiation_info,
//       supported_groups [GREASE*, 11ec, 001d, 0017, 0018], ec_point_formats [uncompressed],
//       session_ticket (empty), ALPN [h2, http/1.1], status_request (OCSP),
//       signature_algorithms [0403 0804 0401 0503 0805 0501 0806 0601],
//       signed_certificate_timestamp, key_share [GREASE* (1 byte 00), 11ec (1216 bytes*),
//       001d (32 bytes*)], psk_key_exchange_modes [psk_dhe_ke], supported_versions
//       [GREASE*, 0304, 0303], compress_certificate [brotli], application_settings (new code
//       point 0x44cd) [h2], encrypted_client_hello (GREASE: outer, HKDF-SHA256/AES-128-GCM,
//       random config id*, an X25519 enc*, a random payload* of 144, 176, 208 or 240 bytes).
//
// GREASE values come from per-connection random seeds, one per use: cipher, group (supported
// groups and the key share share it), first and second extension (forced to differ), version.
#include <algorithm>

#include "tls/cipher_suite.h"
#include "tls/client_hello_profile.h"

namespace tls {

namespace {

enum GreaseIndex { kGreaseCipher, kGreaseGroup, kGreaseExt1, kGreaseExt2, kGreaseVersion, kGreaseCount };

uint16_t greaseValue(const std::array<uint8_t, kGreaseCount>& seed, GreaseIndex i) {
  uint16_t v = static_cast<uint16_t>((seed[i] & 0xf0) | 0x0a);
  v = static_cast<uint16_t>(v | (v << 8));
  if (i == kGreaseExt2 && v == greaseValue(seed, kGreaseExt1)) v ^= 0x1010;
  return v;
}

uint32_t randomU32(const RandomSource& rng) {
  std::array<uint8_t, 4> b;
  rng(b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A uniform value in [0, n).
uint32_t randomBelow(const RandomSource& rng, uint32_t n) {
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = randomU32(rng);
    if (v < limit) return v % n;
  }
}

bool isIpLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Extension raw(uint16_t type, Bytes body = {}) {
  Extension e;
  e.type = type;
  e.body = std::move(body);
  return e;
}

// A well-formed ML-KEM-768 encapsulation key (768 coefficients below q = 3329, 12 bits each, then
// the 32-byte seed) followed by an X25519 public key: the 1216 bytes of an X25519MLKEM768 share.
base::Result<Bytes> hybridShare(const RandomSource& rng) {
  constexpr uint16_t kQ = 3329;
  std::array<uint16_t, 768> coeff{};
  size_t have = 0;
  std::array<uint8_t, 256> pool;
  while (have < coeff.size()) {
    rng(pool);
    for (size_t i = 0; i + 1 < pool.size() && have < coeff.size(); i += 2) {
      uint16_t v = static_cast<uint16_t>(((pool[i] << 8) | pool[i + 1]) & 0x0fff);
      if (v < kQ) coeff[have++] = v;
    }
  }
  Bytes out;
  out.reserve(1216);
  for (size_t i = 0; i < coeff.size(); i += 2) {
    uint16_t a = coeff[i], b = coeff[i + 1];
    out.push_back(static_cast<uint8_t>(a));
    out.push_back(static_cast<uint8_t>((a >> 8) | ((b & 0x0f) << 4)));
    out.push_back(static_cast<uint8_t>(b >> 4));
  }
  std::array<uint8_t, 32> rho;
  rng(rho);
  out.insert(out.end(), rho.begin(), rho.end());
  auto x = X25519Key::generate(rng);
  if (!x) return x.error();
  out.insert(out.end(), x->publicKey().begin(), x->publicKey().end());
  return out;
}

}  // namespace

const std::vector<uint16_t>& chromeSignatureAlgorithms() {
  static const std::vector<uint16_t> kAlgs = {
      sigscheme::kEcdsaP256Sha256, sigscheme::kRsaPssRsaeSha256, 0x0401 /* rsa_pkcs1_sha256 */,
      sigscheme::kEcdsaP384Sha384, sigscheme::kRsaPssRsaeSha384, 0x0501 /* rsa_pkcs1_sha384 */,
      sigscheme::kRsaPssRsaeSha512, 0x0601 /* rsa_pkcs1_sha512 */};
  return kAlgs;
}

base::Result<BuiltHello> buildChrome133Hello(const ProfileOptions& opts, const RandomSource& rng) {
  BuiltHello out;
  ClientHello& ch = out.hello;
  ch.legacyVersion = kTls12;
  rng(ch.random);
  ch.sessionId.resize(32);
  rng(ch.sessionId);
  std::array<uint8_t, kGreaseCount> seed;
  rng(seed);

  ch.cipherSuites = {greaseValue(seed, kGreaseCipher),
                     suite::kAes128GcmSha256, suite::kAes256GcmSha384, suite::kChacha20Poly1305Sha256,
                     0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                     0x009c, 0x009d, 0x002f, 0x0035};
  ch.compressionMethods = {0};
  ch.browserPadding = true;

  auto x25519 = X25519Key::generate(rng);
  if (!x25519) return x25519.error();

  std::vector<Extension> shuffled;
  if (!opts.serverName.empty() && !isIpLiteral(opts.serverName)) {
    Bytes b;
    base::ByteWriter w(b);
    w.openBlock(2);
    w.u8(0);  // host_name
    w.openBlock(2);
    w.bytes(opts.serverName);
    if (!w.closeBlock()) return base::Error("tls: server name too long");
    w.closeBlock();
    shuffled.push_back(raw(ext::kServerName, std::move(b)));
  }
  shuffled.push_back(raw(ext::kExtendedMasterSecret));
  shuffled.push_back(raw(ext::kRenegotiationInfo, {0x00}));
  {
    Extension e;
    e.type = ext::kSupportedGroups;
    e.groups = {greaseValue(seed, kGreaseGroup), group::kX25519MLKEM768, group::kX25519,
                group::kSecp256r1, group::kSecp384r1};
    shuffled.push_back(std::move(e));
  }
  shuffled.push_back(raw(ext::kEcPointFormats, {0x01, 0x00}));
  shuffled.push_back(raw(ext::kSessionTicket));
  shuffled.push_back(raw(ext::kAlpn, {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/',
                                      '1', '.', '1'}));
  shuffled.push_back(raw(ext::kStatusRequest, {0x01, 0x00, 0x00, 0x00, 0x00}));
  {
    Bytes b;
    base::ByteWriter w(b);
    w.openBlock(2);
    for (uint16_t s : chromeSignatureAlgorithms()) w.u16(s);
    w.closeBlock();
    shuffled.push_back(raw(ext::kSignatureAlgorithms, std::move(b)));
  }
  shuffled.push_back(raw(ext::kSignedCertificateTimestamp));
  {
    Extension e;
    e.type = ext::kKeyShare;
    e.keyShares.push_back({greaseValue(seed, kGreaseGroup), {0x00}});
    // The hybrid entry is filled in at the end (its bytes are drawn last); it is placed now so
    // the order is the browser's.
    e.keyShares.push_back({group::kX25519MLKEM768, {}});
    e.keyShares.push_back({group::kX25519, Bytes(x25519->publicKey().begin(), x25519->publicKey().end())});
    shuffled.push_back(std::move(e));
  }
  shuffled.push_back(raw(ext::kPskKeyExchangeModes, {0x01, 0x01}));
  {
    uint16_t g = greaseValue(seed, kGreaseVersion);
    shuffled.push_back(raw(ext::kSupportedVersions,
                           {0x06, static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g), 0x03, 0x04,
                            0x03, 0x03}));
  }
  shuffled.push_back(raw(ext::kCompressCertificate, {0x02, 0x00, 0x02}));
  shuffled.push_back(raw(ext::kApplicationSettings, {0x00, 0x03, 0x02, 'h', '2'}));
  {
    // ECH GREASE: looks like an outer ECH offer to a config nobody has.
    Bytes b;
    base::ByteWriter w(b);
    w.u8(0);         // outer
    w.u16(0x0001);   // HKDF-SHA256
    w.u16(0x0001);   // AES-128-GCM
    std::array<uint8_t, 1> configId;
    rng(configId);
    w.u8(configId[0]);
    auto enc = X25519Key::generate(rng);
    if (!enc) return enc.error();
    w.u16(32).bytes(ByteView(enc->publicKey()));
    size_t payloadLen = 32 * (4 + randomBelow(rng, 4)) + 16;  // 128..224 plus the AEAD tag
    Bytes payload(payloadLen);
    rng(payload);
    w.u16(static_cast<uint16_t>(payloadLen)).bytes(payload);
    shuffled.push_back(raw(ext::kEncryptedClientHello, std::move(b)));
  }

  // The per-connection permutation (Fisher-Yates).
  for (size_t i = shuffled.size() - 1; i > 0; --i) {
    size_t j = randomBelow(rng, static_cast<uint32_t>(i + 1));
    std::swap(shuffled[i], shuffled[j]);
  }

  uint16_t g1 = greaseValue(seed, kGreaseExt1);
  uint16_t g2 = greaseValue(seed, kGreaseExt2);
  ch.extensions.push_back(raw(g1));
  for (auto& e : shuffled) ch.extensions.push_back(std::move(e));
  ch.extensions.push_back(raw(g2, {0x00}));

  out.keys.push_back({group::kX25519, std::move(*x25519)});

  // Last, so that leaving the hybrid share out changes no other byte.
  Extension* groups = ch.find(ext::kSupportedGroups);
  Extension* shares = ch.find(ext::kKeyShare);
  if (opts.hybridShare) {
    auto hybrid = hybridShare(rng);
    if (!hybrid) return hybrid.error();
    for (auto& ks : shares->keyShares) {
      if (ks.group == group::kX25519MLKEM768) ks.data = std::move(*hybrid);
    }
  } else {
    std::erase(groups->groups, group::kX25519MLKEM768);
    std::erase_if(shares->keyShares,
                  [](const KeyShareEntry& ks) { return ks.group == group::kX25519MLKEM768; });
  }
  return out;
}

base::Result<BuiltHello> buildProfileHello(const Fingerprint& fp, const ProfileOptions& opts,
                                           const RandomSource& rng) {
  if (fp.client == "Chrome" && fp.version == "133") return buildChrome133Hello(opts, rng);
  return base::Error("tls: unknown ClientHello fingerprint " + fp.client + " " + fp.version);
}

}  // namespace tls
