// Known answers from RFC 8448 section 3 ("Simple 1-RTT Handshake").
#include "tls/key_schedule.h"

#include <algorithm>
#include <new>

#include <gtest/gtest.h>

#include "status_assertions.h"
#include "tls/crypto.h"
#include "tls/messages.h"
#include "tls/test_util.h"

namespace tls {
namespace {

using testing::hex;
using testing::unhex;

const char* kClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302"
    "010000910000000b0009000006736572766572ff01000100000a00140012001d00170018001901000101010201030104"
    "00230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b"
    "0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d00020101"
    "001c00024001";
const char* kServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e003300"
    "24001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
const char* kEncryptedExtensions =
    "080000240022000a00140012001d00170018001901000101010201030104001c0002400100000000";
const char* kCertificate =
    "0b0001b9000001b50001b0308201ac30820115a003020102020102300d06092a864886f70d01010b0500300e310c30"
    "0a06035504031303727361301e170d3136303733303031323335395a170d3236303733303031323335395a300e310c"
    "300a0603550403130372736130819f300d06092a864886f70d010101050003818d0030818902818100b4bb498f8279"
    "303d980836399b36c6988c0c68de55e1bdb826d3901a2461eafd2de49a91d015abbc9a95137ace6c1af19eaa6af98c"
    "7ced43120998e187a80ee0ccb0524b1b018c3e0b63264d449a6d38e22a5fda430846748030530ef0461c8ca9d9efbf"
    "ae8ea6d1d03e2bd193eff0ab9a8002c47428a6d35a8d88d79f7f1e3f0203010001a31a301830090603551d13040230"
    "00300b0603551d0f0404030205a0300d06092a864886f70d01010b05000381810085aad2a0e5b9276b908c65f73a72"
    "67170618a54c5f8a7b337d2df7a594365417f2eae8f8a58c8f8172f9319cf36b7fd6c55b80f21a03015156726096fd"
    "335e5e67f2dbf102702e608ccae6bec1fc63a42a99be5c3eb7107c3c54e9b9eb2bd5203b1c3b84e0a8b2f759409ba3"
    "eac9d91d402dcc0cc8f8961229ac9187b42b4de10000";
const char* kCertificateVerify =
    "0f000084080400805a747c5d88fa9bd2e55ab085a61015b7211f824cd484145ab3ff52f1fda8477b0b7abc90db78e2"
    "d33a5c141a078653fa6bef780c5ea248eeaaa785c4f394cab6d30bbe8d4859ee511f602957b15411ac027671459e46"
    "445c9ea58c181e818e95b8c3fb0bf3278409d3be152a3da5043e063dda65cdf5aea20d53dfacd42f74f3";
const char* kServerFinished = "140000209b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";
const char* kClientFinished = "14000020a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";

std::string expandHex(const Digest& secret, const char* label, size_t n) {
  base::Bytes out(n);
  hkdfExpandLabel(Hash::kSha256, secret.view(), label, {}, out);
  return hex(out);
}

TEST(KeySchedule, Rfc8448SimpleHandshake) {
  auto client = X25519Key::fromPrivate(unhex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005"));
  ASSERT_OK(client);
  EXPECT_EQ(hex(client->publicKey()), "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c");
  auto shared = client->sharedSecret(unhex("c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f"));
  ASSERT_OK(shared);
  EXPECT_EQ(hex(*shared), "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");

  Transcript t;
  t.add(unhex(kClientHello));
  t.setHash(Hash::kSha256);
  t.add(unhex(kServerHello));
  KeySchedule ks(Hash::kSha256);
  TrafficSecrets hsSecrets = ks.handshakeSecrets(*shared, t.current());
  EXPECT_EQ(hex(ks.handshakeSecret().view()), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  EXPECT_EQ(hex(hsSecrets.client.view()), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex(hsSecrets.server.view()), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(hex(ks.masterSecret().view()), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  EXPECT_EQ(expandHex(hsSecrets.server, "key", 16), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(expandHex(hsSecrets.server, "iv", 12), "5d313eb2671276ee13000b30");
  EXPECT_EQ(expandHex(hsSecrets.client, "key", 16), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(expandHex(hsSecrets.client, "iv", 12), "5bd3c71b836e0b76bb73265f");

  t.add(unhex(kEncryptedExtensions));
  t.add(unhex(kCertificate));
  t.add(unhex(kCertificateVerify));
  Digest serverFinished = ks.finishedVerifyData(hsSecrets.server, t.current());
  EXPECT_EQ("14000020" + hex(serverFinished.view()), kServerFinished);
  t.add(unhex(kServerFinished));

  TrafficSecrets app = ks.applicationSecrets(t.current());
  EXPECT_EQ(hex(app.client.view()), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(hex(app.server.view()), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  EXPECT_EQ(expandHex(app.server, "key", 16), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(expandHex(app.server, "iv", 12), "cf782b88dd83549aadf1e984");

  Digest clientFinished = ks.finishedVerifyData(hsSecrets.client, t.current());
  EXPECT_EQ("14000020" + hex(clientFinished.view()), kClientFinished);
}

// The trace's CertificateVerify (RSA-PSS over the transcript through Certificate) verifies with
// the key of its certificate, and fails once anything in the transcript changes.
TEST(KeySchedule, Rfc8448CertificateVerify) {
  base::Bytes certMsg = unhex(kCertificate);
  auto cert = parseCertificate(base::ByteView(certMsg).subspan(4), {});
  ASSERT_OK(cert);
  ASSERT_EQ(cert->certificates.size(), 1u);
  auto key = certificatePublicKey(cert->certificates[0]);
  ASSERT_OK(key);
  base::Bytes cvMsg = unhex(kCertificateVerify);
  auto cv = parseCertificateVerify(base::ByteView(cvMsg).subspan(4));
  ASSERT_OK(cv);
  EXPECT_EQ(cv->scheme, sigscheme::kRsaPssRsaeSha256);

  for (bool tamper : {false, true}) {
    Transcript t;
    t.add(unhex(kClientHello));
    t.setHash(Hash::kSha256);
    t.add(unhex(kServerHello));
    base::Bytes ee = unhex(kEncryptedExtensions);
    if (tamper) ee.back() ^= 1;
    t.add(ee);
    t.add(certMsg);
    auto st = verifySignature(cv->scheme, key->get(), certificateVerifyContent(true, t.current()),
                              cv->signature);
    EXPECT_EQ(st.ok(), !tamper);
  }
  // The same signature under an ECDSA scheme is refused for an RSA key.
  EXPECT_FALSE(verifySignature(sigscheme::kEcdsaP256Sha256, key->get(), {}, cv->signature).ok());
}

TEST(KeySchedule, AllZeroSharedSecretRefused) {
  auto client = X25519Key::fromPrivate(unhex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005"));
  ASSERT_OK(client);
  // The identity point and a point of order 8 both give an all-zero result.
  for (const char* peer : {"0000000000000000000000000000000000000000000000000000000000000000",
                           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto s = client->sharedSecret(unhex(peer));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "tls: X25519 shared secret is all zero");
  }
}

TEST(KeySchedule, X25519PrivateKeyWipedWhenDestroyedOrMovedFrom) {
  const base::Bytes priv = unhex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
  auto holdsPrivate = [&](const uint8_t* p, size_t n) {
    return std::search(p, p + n, priv.begin(), priv.end()) != p + n;
  };
  // A key in storage of our own, so its bytes can be looked at after it is gone.
  alignas(X25519Key) uint8_t storage[sizeof(X25519Key)];
  auto made = X25519Key::fromPrivate(priv);
  ASSERT_OK(made);
  auto* key = new (storage) X25519Key(std::move(*made));
  EXPECT_FALSE(holdsPrivate(reinterpret_cast<const uint8_t*>(&*made), sizeof(X25519Key)));
  ASSERT_TRUE(holdsPrivate(storage, sizeof storage));

  X25519Key taken;
  taken = std::move(*key);
  EXPECT_FALSE(holdsPrivate(storage, sizeof storage));
  EXPECT_TRUE(holdsPrivate(reinterpret_cast<const uint8_t*>(&taken), sizeof taken));

  *key = taken;  // a copy holds it again, until destroyed
  ASSERT_TRUE(holdsPrivate(storage, sizeof storage));
  key->~X25519Key();
  EXPECT_FALSE(holdsPrivate(storage, sizeof storage));
}

}  // namespace
}  // namespace tls
