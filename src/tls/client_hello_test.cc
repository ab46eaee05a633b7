// The Chrome 133 ClientHello: its shape, the per-connection random parts, the padding rule, and
// the edits the REALITY layer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "status_assertions.h"
#include "tls/client.h"
#include "tls/client_hello_profile.h"
#include "tls/server.h"
#include "tls/test_util.h"

namespace tls {
namespace {

ClientConfig config(uint64_t seed, bool hybrid = true, std::string name = "www.example.com") {
  ClientConfig c;
  c.serverName = std::move(name);
  c.hybridShare = hybrid;
  c.random = testing::seededRandom(seed);
  c.verifyPeerCertificate = [](const std::vector<Bytes>&) { return base::ok(); };
  return c;
}

std::vector<uint16_t> u16s(const Bytes& body, int prefix) {
  base::ByteReader r(body), list;
  std::vector<uint16_t> out;
  if (!r.prefixed(prefix, list) || !r.empty()) return {0xdead};
  uint16_t v;
  while (list.u16(v)) out.push_back(v);
  return out;
}

TEST(ChromeHello, Shape) {
  Client c(config(1));
  ASSERT_OK(c.buildHello());
  auto parsed = ClientHello::parse(c.rawHello());
  ASSERT_OK(parsed);
  const ClientHello& ch = *parsed;

  EXPECT_EQ(ch.legacyVersion, 0x0303);
  EXPECT_EQ(ch.sessionId.size(), 32u);
  EXPECT_EQ(ch.compressionMethods, Bytes{0});
  ASSERT_EQ(ch.cipherSuites.size(), 16u);
  EXPECT_TRUE(isGrease(ch.cipherSuites[0]));
  EXPECT_EQ(std::vector<uint16_t>(ch.cipherSuites.begin() + 1, ch.cipherSuites.end()),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));

  // GREASE extensions first (empty) and last (one zero byte), with different values.
  const Extension& first = ch.extensions.front();
  const Extension& last = ch.extensions.back();
  EXPECT_TRUE(isGrease(first.type));
  EXPECT_TRUE(first.body.empty());
  EXPECT_TRUE(isGrease(last.type));
  EXPECT_EQ(last.body, Bytes{0});
  EXPECT_NE(first.type, last.type);

  std::set<uint16_t> types;
  for (const auto& e : ch.extensions) {
    if (!isGrease(e.type)) types.insert(e.type);
  }
  EXPECT_EQ(types, (std::set<uint16_t>{ext::kServerName, ext::kExtendedMasterSecret,
                                       ext::kRenegotiationInfo, ext::kSupportedGroups,
                                       ext::kEcPointFormats, ext::kSessionTicket, ext::kAlpn,
                                       ext::kStatusRequest, ext::kSignatureAlgorithms,
                                       ext::kSignedCertificateTimestamp, ext::kKeyShare,
                                       ext::kPskKeyExchangeModes, ext::kSupportedVersions,
                                       ext::kCompressCertificate, ext::kApplicationSettings,
                                       ext::kEncryptedClientHello}));

  const auto& groups = ch.find(ext::kSupportedGroups)->groups;
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_TRUE(isGrease(groups[0]));
  EXPECT_EQ(std::vector<uint16_t>(groups.begin() + 1, groups.end()),
            (std::vector<uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}));

  const auto& shares = ch.find(ext::kKeyShare)->keyShares;
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[0].group, groups[0]);
  EXPECT_EQ(shares[0].data, Bytes{0});
  EXPECT_EQ(shares[1].group, group::kX25519MLKEM768);
  ASSERT_EQ(shares[1].data.size(), 1216u);
  for (size_t i = 0; i + 2 < 1152; i += 3) {  // every 12-bit coefficient is below q
    const Bytes& d = shares[1].data;
    ASSERT_LT(d[i] | ((d[i + 1] & 0x0f) << 8), 3329);
    ASSERT_LT((d[i + 1] >> 4) | (d[i + 2] << 4), 3329);
  }
  EXPECT_EQ(shares[2].group, group::kX25519);
  ASSERT_NE(c.x25519Key(), nullptr);
  EXPECT_EQ(shares[2].data, Bytes(c.x25519Key()->publicKey().begin(), c.x25519Key()->publicKey().end()));

  EXPECT_EQ(u16s(ch.find(ext::kSignatureAlgorithms)->body, 2),
            (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
  EXPECT_EQ(ch.find(ext::kAlpn)->body, testing::unhex("000c02683208687474702f312e31"));
  auto versions = u16s(ch.find(ext::kSupportedVersions)->body, 1);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_TRUE(isGrease(versions[0]));
  EXPECT_EQ(versions[1], 0x0304);
  EXPECT_EQ(versions[2], 0x0303);
  EXPECT_EQ(u16s(ch.find(ext::kCompressCertificate)->body, 1), std::vector<uint16_t>{2});
  EXPECT_EQ(ch.find(ext::kApplicationSettings)->body, testing::unhex("0003026832"));
  EXPECT_EQ(ch.find(ext::kStatusRequest)->body, testing::unhex("0100000000"));
  EXPECT_EQ(ch.find(ext::kPskKeyExchangeModes)->body, testing::unhex("0101"));
  EXPECT_EQ(ch.find(ext::kRenegotiationInfo)->body, testing::unhex("00"));
  EXPECT_EQ(ch.find(ext::kEcPointFormats)->body, testing::unhex("0100"));
  EXPECT_EQ(ch.find(ext::kServerName)->body, testing::unhex("00120000 0f 7777772e6578616d706c652e636f6d"));

  base::ByteReader ech(ch.find(ext::kEncryptedClientHello)->body), enc, payload;
  uint8_t type = 9, configId = 0;
  uint16_t kdf = 0, aead = 0;
  ASSERT_TRUE(ech.u8(type) && ech.u16(kdf) && ech.u16(aead) && ech.u8(configId) &&
              ech.u16Prefixed(enc) && ech.u16Prefixed(payload) && ech.empty());
  EXPECT_EQ(type, 0);
  EXPECT_EQ(kdf, 1);
  EXPECT_EQ(aead, 1);
  EXPECT_EQ(enc.remaining(), 32u);
  EXPECT_TRUE(payload.remaining() == 144 || payload.remaining() == 176 ||
              payload.remaining() == 208 || payload.remaining() == 240);

  // The record carrying a first ClientHello says TLS 1.0.
  ASSERT_OK(c.start());
  EXPECT_EQ(testing::hex(c.output().first(3)), "160301");
}

TEST(ChromeHello, NoServerNameForAddresses) {
  for (const char* host : {"192.0.2.7", "2001:db8::1", ""}) {
    Client c(config(2, true, host));
    ASSERT_OK(c.buildHello());
    EXPECT_EQ(c.hello().find(ext::kServerName), nullptr) << host;
  }
}

TEST(ChromeHello, ExtensionOrderChangesPerConnection) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 10; ++i) {
    ClientConfig cfg;
    cfg.serverName = "a.test";
    Client c(std::move(cfg));
    ASSERT_OK(c.buildHello());
    std::vector<uint16_t> order;
    for (const auto& e : c.hello().extensions) order.push_back(isGrease(e.type) ? 0 : e.type);
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(order.back(), 0);
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 5u);
}

// What REALITY does (drop the hybrid group from both lists and rebuild) gives exactly the bytes a
// client that never made the hybrid share sends; over many connections some land in the padding
// range, where the padding must follow the edit.
TEST(ChromeHello, RemovingHybridEqualsNeverGeneratingIt) {
  int padded = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    Client edited(config(seed, true));
    ASSERT_OK(edited.buildHello());
    size_t before = edited.rawHello().size();
    auto& groups = edited.hello().find(ext::kSupportedGroups)->groups;
    std::erase(groups, group::kX25519MLKEM768);
    auto& shares = edited.hello().find(ext::kKeyShare)->keyShares;
    std::erase_if(shares, [](const KeyShareEntry& k) { return k.group == group::kX25519MLKEM768; });
    ASSERT_OK(edited.rebuildHello());

    Client lean(config(seed, false));
    ASSERT_OK(lean.buildHello());
    ASSERT_EQ(testing::hex(edited.rawHello()), testing::hex(lean.rawHello())) << "seed " << seed;
    EXPECT_LT(edited.rawHello().size(), before - 1200);

    auto parsed = ClientHello::parse(edited.rawHello());
    ASSERT_OK(parsed);
    const auto* ks = parsed->find(ext::kKeyShare);
    ASSERT_EQ(std::count_if(ks->keyShares.begin(), ks->keyShares.end(),
                            [](const KeyShareEntry& k) { return k.group == group::kX25519; }),
              1);
    ASSERT_NE(edited.x25519Key(), nullptr);
    for (const auto& k : ks->keyShares) EXPECT_NE(k.group, group::kX25519MLKEM768);
    for (uint16_t g : parsed->find(ext::kSupportedGroups)->groups) EXPECT_NE(g, group::kX25519MLKEM768);

    size_t len = edited.rawHello().size();
    if (parsed->find(ext::kPadding) != nullptr) {
      ++padded;
      EXPECT_EQ(len, 512u);
    } else {
      EXPECT_TRUE(len < 256 || len >= 512) << len;
    }
  }
  EXPECT_GT(padded, 0);
}

TEST(ChromeHello, ParseAndMarshalRoundTrip) {
  Client c(config(3, false));
  ASSERT_OK(c.buildHello());
  auto parsed = ClientHello::parse(c.rawHello());
  ASSERT_OK(parsed);
  auto again = parsed->marshal();
  ASSERT_OK(again);
  EXPECT_EQ(testing::hex(*again), testing::hex(c.rawHello()));
}

TEST(ClientHelloParse, RejectsMalformed) {
  Client c(config(4, false));
  ASSERT_OK(c.buildHello());
  Bytes good(c.rawHello().begin(), c.rawHello().end());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  std::vector<Case> cases = {
      {"truncated", [](Bytes& b) { b.pop_back(); }},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"not a ClientHello", [](Bytes& b) { b[0] = 2; }},
      {"session id too long", [](Bytes& b) { b[38] = 33; }},
      {"duplicate extension",
       [](Bytes& b) {
         // Another extended_master_secret at the end of the extension block.
         Bytes e = {0x00, 0x17, 0x00, 0x00};
         b.insert(b.end(), e.begin(), e.end());
         auto bump = [&](size_t at, int width) {
           uint32_t v = 0;
           for (int i = 0; i < width; ++i) v = v << 8 | b[at + i];
           v += 4;
           for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
         };
         bump(1, 3);
         size_t extLenAt = 4 + 2 + 32 + 1 + 32 + 2 + 32 + 2;
         bump(extLenAt, 2);
       }},
  };
  for (const auto& cs : cases) {
    Bytes b = good;
    cs.edit(b);
    EXPECT_FALSE(ClientHello::parse(b).ok()) << cs.name;
  }
  EXPECT_OK(ClientHello::parse(good));
}

// Raw bytes edited in place are what goes on the wire, and the session id the client expects to
// see echoed is read from them.
TEST(ChromeHello, RawEditsReachTheWire) {
  auto cert = testing::makeEd25519Cert("s.test");
  Bytes seenByServer;
  ServerConfig sc;
  sc.certificateChain = {cert.der};
  sc.privateKey = std::move(cert.key);
  sc.onClientHello = [&](const ClientHello&, ByteView raw) {
    seenByServer.assign(raw.begin(), raw.end());
    return base::ok();
  };
  Server server(std::move(sc));
  Client client(config(5));
  ASSERT_OK(client.buildHello());
  auto sid = client.sessionId();
  ASSERT_EQ(sid.size(), 32u);
  for (size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<uint8_t>(0xa0 + i);
  ASSERT_EQ(client.rawHello()[kHelloSessionIdOffset], 0xa0);
  Bytes raw(client.rawHello().begin(), client.rawHello().end());
  ASSERT_OK(client.start());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(testing::deliver(client, server));
    ASSERT_TRUE(testing::deliver(server, client)) << base::errText(client.failure());
  }
  EXPECT_TRUE(client.handshakeDone());
  EXPECT_TRUE(server.handshakeDone());
  EXPECT_EQ(seenByServer, raw);
}

}  // namespace
}  // namespace tls
