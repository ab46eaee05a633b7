// The client and the server role talking to each other in memory, and the client facing crafted
// server messages.
#include <gtest/gtest.h>

// g++ 12 reports a bogus out-of-bounds copy when small vectors are built up inline below.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <cstring>

#include "status_assertions.h"
#include "tls/client.h"
#include "tls/messages.h"
#include "tls/server.h"
#include "tls/test_util.h"

namespace tls {
namespace {

using testing::deliver;
using testing::makeEd25519Cert;

// The server role with the record layer's write side opened up for crafting records.
class TestServer : public Server {
 public:
  using Server::Server;
  using Connection::writeRecord;

  // An application data record whose inner plaintext carries `pad` zero bytes after the type.
  void writePadded(ByteView data, size_t pad) {
    Bytes inner(data.begin(), data.end());
    inner.push_back(23);
    inner.insert(inner.end(), pad - 1, 0);
    Bytes rec(5 + inner.size() + 1 + kTagLen);
    auto n = writeKeys().seal(rec.data(), inner, 0);  // the last zero is the final padding byte
    ASSERT_OK(n);
    rec.resize(*n);
    padded.insert(padded.end(), rec.begin(), rec.end());
  }
  Bytes padded;
};

struct Pair {
  testing::TestCert cert = makeEd25519Cert("test.example");
  std::vector<Bytes> seen;
  std::unique_ptr<Client> client;
  std::unique_ptr<TestServer> server;

  explicit Pair(bool compress = false, PeerCertificateCallback cb = {}, Pkey signingKey = {}) {
    ClientConfig cc;
    cc.serverName = "test.example";
    cc.verifyPeerCertificate = cb ? cb : [this](const std::vector<Bytes>& certs) {
      seen = certs;
      return base::ok();
    };
    client = std::make_unique<Client>(std::move(cc));
    ServerConfig sc;
    sc.certificateChain = {cert.der};
    sc.privateKey = signingKey ? std::move(signingKey) : std::move(cert.key);
    sc.alpn = {"h2"};
    sc.compressCertificate = compress;
    server = std::make_unique<TestServer>(std::move(sc));
  }

  // Runs the handshake; the error of whichever side failed first.
  base::Status handshake() {
    if (auto st = client->start(); !st) return st;
    for (int i = 0; i < 10 && !(client->handshakeDone() && server->handshakeDone()); ++i) {
      deliver(*client, *server);
      if (client->failure()) return *client->failure();
      deliver(*server, *client);
      if (client->failure()) return *client->failure();
      if (server->failure()) return *server->failure();
    }
    deliver(*client, *server);
    if (server->failure()) return *server->failure();
    return base::ok();
  }
};

// Moves `from`'s output to `to` piece by piece, reading what arrives, until `want` bytes have
// been read or nothing more comes.
base::Result<Bytes> drain(Connection& from, Connection& to, size_t want) {
  Bytes got;
  std::vector<uint8_t> buf(7000);
  for (;;) {
    auto n = to.readApp(buf);
    if (!n) return n.error();
    if (*n > 0) {
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      if (got.size() >= want) return got;
      continue;
    }
    if (from.output().empty()) return got;
    base::ByteView out = from.output();
    std::span<uint8_t> space = to.readBuffer();
    size_t k = std::min({out.size(), space.size(), size_t{5000}});
    std::memcpy(space.data(), out.data(), k);
    from.consumeOutput(k);
    if (auto st = to.received(k); !st) return st.error();
  }
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
  return b;
}

class SuiteTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(SuiteTest, HandshakeDataKeyUpdateAndClose) {
  Pair p;
  ASSERT_OK(p.client->buildHello());
  p.client->hello().cipherSuites = {GetParam()};
  ASSERT_OK(p.client->rebuildHello());
  auto st = p.handshake();
  ASSERT_OK(st);
  EXPECT_EQ(p.client->cipherSuite(), GetParam());
  EXPECT_EQ(p.client->alpn(), "h2");
  ASSERT_EQ(p.seen.size(), 1u);
  EXPECT_EQ(p.seen[0], p.cert.der);
  // The client gave back what only the handshake needed; all that follows works without it.
  EXPECT_TRUE(p.client->rawHello().empty());
  EXPECT_EQ(p.client->x25519Key(), nullptr);
  EXPECT_TRUE(p.client->peerCertificates().empty());

  // More than one record each way, in both directions.
  Bytes up = pattern(100000, 1), down = pattern(70001, 2);
  ASSERT_OK(p.client->writeApp(up));
  auto got = drain(*p.client, *p.server, up.size());
  ASSERT_OK(got);
  EXPECT_EQ(*got, up);
  ASSERT_OK(p.server->writeApp(down));
  got = drain(*p.server, *p.client, down.size());
  ASSERT_OK(got);
  EXPECT_EQ(*got, down);

  // The server asks for an update: the client moves its read key at once and answers just before
  // its next data, which the server can only read under the client's new key.
  ASSERT_OK(p.server->sendKeyUpdate(true));
  ASSERT_OK(p.server->writeApp(down));
  got = drain(*p.server, *p.client, down.size());
  ASSERT_OK(got);
  EXPECT_EQ(*got, down);
  EXPECT_EQ(p.client->keyUpdatesReceived(), 1u);
  ASSERT_OK(p.client->writeApp(up));
  got = drain(*p.client, *p.server, up.size());
  ASSERT_OK(got);
  EXPECT_EQ(*got, up);
  EXPECT_EQ(p.server->keyUpdatesReceived(), 1u);

  // close_notify is the end of the stream.
  ASSERT_OK(p.server->closeNotify());
  got = drain(*p.server, *p.client, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(eofError()));
}

INSTANTIATE_TEST_SUITE_P(AllSuites, SuiteTest,
                         ::testing::Values(suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                           suite::kChacha20Poly1305Sha256));

// Every byte delivered on its own: records and handshake messages arrive in the smallest pieces.
TEST(Handshake, ByteAtATime) {
  Pair p(/*compress=*/true);
  ASSERT_OK(p.client->start());
  auto trickle = [](Connection& from, Connection& to) {
    while (!from.output().empty()) {
      to.readBuffer()[0] = from.output()[0];
      from.consumeOutput(1);
      if (!to.received(1)) return false;
    }
    return true;
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(trickle(*p.client, *p.server)) << base::errText(p.server->failure());
    ASSERT_TRUE(trickle(*p.server, *p.client)) << base::errText(p.client->failure());
  }
  ASSERT_TRUE(p.client->handshakeDone());
  ASSERT_TRUE(p.server->handshakeDone());
  Bytes data = pattern(40000, 3);
  ASSERT_OK(p.server->writeApp(data));
  ASSERT_TRUE(trickle(*p.server, *p.client));
  auto got = drain(*p.server, *p.client, data.size());
  ASSERT_OK(got);
  EXPECT_EQ(*got, data);
}

// A connection waiting for its peer may drop its input buffer, but never bytes it holds: a part
// of a record, or opened data the reader has not taken yet.
TEST(Handshake, InputBufferIsReleasedOnlyWhenEmpty) {
  Pair p;
  ASSERT_OK(p.handshake());
  std::vector<uint8_t> buf(100);
  ASSERT_OK(p.client->readApp(buf));  // takes the server's tickets, if any
  EXPECT_TRUE(p.client->readNeedsBytes());
  p.client->releaseInput();
  EXPECT_EQ(p.client->inputCapacity(), 0u);

  Bytes data = pattern(300, 9);
  ASSERT_OK(p.server->writeApp(data));
  base::ByteView rec = p.server->output();
  auto feed = [&](size_t n) {
    std::span<uint8_t> space = p.client->readBuffer();
    std::memcpy(space.data(), rec.data(), n);
    rec = rec.subspan(n);
    return p.client->received(n);
  };
  ASSERT_OK(feed(100));
  EXPECT_FALSE(p.client->readNeedsBytes());
  p.client->releaseInput();  // a part of a record: kept
  EXPECT_GT(p.client->inputCapacity(), 0u);
  ASSERT_OK(feed(rec.size()));

  Bytes got;
  auto n = p.client->readApp(std::span<uint8_t>(buf.data(), 50));
  ASSERT_OK(n);
  got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  p.client->releaseInput();  // opened data not yet taken: kept
  auto rest = drain(*p.server, *p.client, data.size() - got.size());
  ASSERT_OK(rest);
  got.insert(got.end(), rest->begin(), rest->end());
  EXPECT_EQ(got, data);

  EXPECT_TRUE(p.client->readNeedsBytes());
  p.client->releaseInput();
  EXPECT_EQ(p.client->inputCapacity(), 0u);
  ASSERT_OK(p.server->closeNotify());
  (void)drain(*p.server, *p.client, 1);
  EXPECT_FALSE(p.client->readNeedsBytes());  // ended: a read gives the end at once
}

// A connection's input buffer has room for one record until a read fills all the room it was
// given; it then grows, keeping the part of a record that the read brought, and the data arrives
// whole.
TEST(Handshake, InputBufferGrowsForABulkStream) {
  Pair p;
  ASSERT_OK(p.handshake());
  Bytes data = pattern(3 * kMaxPlaintext, 5);
  ASSERT_OK(p.server->writeApp(data));
  Bytes wire(p.server->output().begin(), p.server->output().end());
  p.server->consumeOutput(wire.size());

  std::vector<size_t> capacities;
  Bytes got;
  std::vector<uint8_t> buf(kMaxPlaintext);
  size_t sent = 0;
  while (sent < wire.size()) {
    std::span<uint8_t> space = p.client->readBuffer();
    capacities.push_back(p.client->inputCapacity());
    const size_t n = std::min(space.size(), wire.size() - sent);
    std::memcpy(space.data(), wire.data() + sent, n);
    sent += n;
    ASSERT_OK(p.client->received(n));
    for (;;) {
      auto r = p.client->readApp(buf);
      ASSERT_OK(r);
      if (*r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
  }
  EXPECT_EQ(got, data);
  ASSERT_GE(capacities.size(), 2u);
  EXPECT_EQ(capacities.front(), Connection::smallInputCapacity());
  EXPECT_EQ(capacities.back(), Connection::largeInputCapacity());
}

// Records already buffered are opened together as far as the reader's buffer has room, a record
// split between two reads where the buffer ends; what follows the data (the peer's close, a
// damaged record) is given at the next read, after every byte before it.
TEST(Handshake, OneReadOpensEveryBufferedRecordThatFits) {
  enum class Tail { kNothing, kClose, kDamaged };
  for (Tail tail : {Tail::kNothing, Tail::kClose, Tail::kDamaged}) {
    SCOPED_TRACE(static_cast<int>(tail));
    Pair p;
    ASSERT_OK(p.handshake());
    std::vector<uint8_t> buf(8000);
    ASSERT_OK(p.client->readApp(buf));  // takes the server's tickets, if any
    Bytes data = pattern(3000, 7);
    for (size_t i = 0; i < 3; ++i) ASSERT_OK(p.server->writeApp(base::ByteView(data).subspan(i * 1000, 1000)));
    if (tail == Tail::kClose) {
      ASSERT_OK(p.server->closeNotify());
    }
    if (tail == Tail::kDamaged) {
      ASSERT_OK(p.server->writeApp(pattern(10, 1)));
    }
    Bytes wire(p.server->output().begin(), p.server->output().end());
    p.server->consumeOutput(wire.size());
    if (tail == Tail::kDamaged) wire.back() ^= 1;  // the last record's tag
    std::span<uint8_t> space = p.client->readBuffer();
    ASSERT_GE(space.size(), wire.size());
    std::memcpy(space.data(), wire.data(), wire.size());
    ASSERT_OK(p.client->received(wire.size()));

    Bytes got;
    auto first = p.client->readApp(std::span<uint8_t>(buf.data(), 1500));
    ASSERT_OK(first);
    EXPECT_EQ(*first, 1500u);
    got.insert(got.end(), buf.begin(), buf.begin() + 1500);
    auto second = p.client->readApp(buf);
    ASSERT_OK(second);
    EXPECT_EQ(*second, 1500u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*second));
    EXPECT_EQ(got, data);

    auto next = p.client->readApp(buf);
    switch (tail) {
      case Tail::kNothing:
        ASSERT_OK(next);
        EXPECT_EQ(*next, 0u);
        break;
      case Tail::kClose:
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error().message(), eofError().message());
        break;
      case Tail::kDamaged:
        ASSERT_FALSE(next.ok());
        EXPECT_TRUE(p.client->failure());
        break;
    }
  }
}

TEST(Handshake, PaddedRecordsAreUnpadded) {
  Pair p;
  ASSERT_OK(p.handshake());
  Bytes data = pattern(1000, 4);
  p.server->writePadded(data, 300);
  p.server->writePadded(data, 1);
  auto space = p.client->readBuffer();
  std::memcpy(space.data(), p.server->padded.data(), p.server->padded.size());
  ASSERT_OK(p.client->received(p.server->padded.size()));
  auto got = drain(*p.server, *p.client, 2 * data.size());
  ASSERT_OK(got);
  Bytes twice = data;
  twice.insert(twice.end(), data.begin(), data.end());
  EXPECT_EQ(*got, twice);
}

TEST(Handshake, CompressedCertificateIsDecoded) {
  Pair p(/*compress=*/true);
  auto st = p.handshake();
  ASSERT_OK(st);
  ASSERT_EQ(p.seen.size(), 1u);
  EXPECT_EQ(p.seen[0], p.cert.der);
}

TEST(Handshake, CallbackErrorEndsHandshakeWithThatError) {
  const base::Error refusal("REALITY auth failed: server fell back to dest");
  Pair p(false, [&](const std::vector<Bytes>&) { return base::Status(refusal); });
  auto st = p.handshake();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(refusal));
  EXPECT_EQ(st.error().message(), refusal.message());
  ASSERT_TRUE(p.client->failure());
  deliver(*p.client, *p.server);
  ASSERT_TRUE(p.server->failure());
  EXPECT_EQ(p.server->failure()->message(), "tls: received alert: bad_certificate");
}

TEST(Handshake, SignatureByAnotherKeyIsRefused) {
  auto other = makeEd25519Cert("other");
  Pair p(false, {}, std::move(other.key));
  auto st = p.handshake();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tls: invalid signature in CertificateVerify");
}

TEST(Handshake, TamperedServerFlightIsRefused) {
  Pair p;
  ASSERT_OK(p.client->start());
  ASSERT_TRUE(deliver(*p.client, *p.server));
  Bytes flight(p.server->output().begin(), p.server->output().end());
  p.server->consumeOutput(flight.size());
  flight[flight.size() - 20] ^= 0x40;  // inside the last protected record
  auto space = p.client->readBuffer();
  std::memcpy(space.data(), flight.data(), flight.size());
  auto st = p.client->received(flight.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tls: bad record MAC");
}

TEST(Handshake, ClientWithoutCertificateCallbackRefusesToStart) {
  Client c(ClientConfig{});
  EXPECT_FALSE(c.start().ok());
}

TEST(Handshake, PeerLimits) {
  {
    Pair p;
    ASSERT_OK(p.handshake());
    for (int i = 0; i <= kMaxEmptyRecords; ++i) ASSERT_OK(p.server->writeRecord(23, {}));
    auto got = drain(*p.server, *p.client, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "tls: too many empty records");
  }
  {
    Pair p;
    ASSERT_OK(p.handshake());
    for (int i = 0; i <= kMaxKeyUpdates; ++i) ASSERT_OK(p.server->sendKeyUpdate(false));
    auto got = drain(*p.server, *p.client, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "tls: too many key updates");
  }
  {
    // An application data record larger than 16 KiB of plaintext.
    Pair p;
    ASSERT_OK(p.handshake());
    Bytes big(kMaxPlaintext + 1, 'x');
    auto space = p.client->readBuffer();
    Bytes rec = {23, 3, 3, static_cast<uint8_t>((kMaxCiphertext + 1) >> 8),
                 static_cast<uint8_t>(kMaxCiphertext + 1)};
    std::memcpy(space.data(), rec.data(), rec.size());
    ASSERT_OK(p.client->received(rec.size()));
    std::vector<uint8_t> buf(16);
    auto got = p.client->readApp(buf);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "tls: record too large");
  }
}

// A client that has sent its ClientHello, fed one crafted plaintext ServerHello.
struct CraftedServerHello {
  Client client{config()};
  Bytes sessionId;
  static ClientConfig config() {
    ClientConfig c;
    c.serverName = "x.test";
    c.verifyPeerCertificate = [](const std::vector<Bytes>&) { return base::ok(); };
    return c;
  }
  CraftedServerHello() {
    EXPECT_OK(client.start());
    client.consumeOutput(client.output().size());
    auto sid = client.sessionId();
    sessionId.assign(sid.begin(), sid.end());
  }
  base::Status feed(const Bytes& sh) {
    Bytes rec = {record::kHandshake, 3, 3, static_cast<uint8_t>(sh.size() >> 8),
                 static_cast<uint8_t>(sh.size())};
    rec.insert(rec.end(), sh.begin(), sh.end());
    auto space = client.readBuffer();
    std::memcpy(space.data(), rec.data(), rec.size());
    return client.received(rec.size());
  }
};

// A ServerHello message with one more, empty extension of `type` at the end.
Bytes withExtension(Bytes sh, uint16_t type) {
  const size_t sidLen = sh[4 + 2 + 32];
  const size_t extLenAt = 4 + 2 + 32 + 1 + sidLen + 2 + 1;
  const size_t extLen = (size_t{sh[extLenAt]} << 8 | sh[extLenAt + 1]) + 4;
  sh[extLenAt] = static_cast<uint8_t>(extLen >> 8);
  sh[extLenAt + 1] = static_cast<uint8_t>(extLen);
  sh.insert(sh.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0});
  const size_t bodyLen = sh.size() - 4;
  sh[1] = static_cast<uint8_t>(bodyLen >> 16);
  sh[2] = static_cast<uint8_t>(bodyLen >> 8);
  sh[3] = static_cast<uint8_t>(bodyLen);
  return sh;
}

TEST(Handshake, ServerHelloErrors) {
  auto serverKey = X25519Key::generate(systemRandom());
  ASSERT_OK(serverKey);
  Bytes goodShare(serverKey->publicKey().begin(), serverKey->publicKey().end());
  std::array<uint8_t, 32> random{};
  random[0] = 7;
  std::array<uint8_t, 32> downgrade = random;
  std::memcpy(downgrade.data() + 24, "DOWNGRD\x01", 8);

  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& sid)> make;
    std::string want;
    uint8_t alert;  // the fatal alert sent back
  };
  std::vector<Case> cases = {
      {"hello retry request",
       [&](const Bytes& sid) {
         Bytes body;
         body.reserve(128);
         base::ByteWriter w(body);
         w.u16(0x0303).bytes(ByteView(kHelloRetryRandom)).u8(static_cast<uint8_t>(sid.size())).bytes(sid);
         w.u16(0x1301).u8(0);
         w.u16(12).u16(ext::kKeyShare).u16(2).u16(group::kSecp256r1);
         w.u16(ext::kSupportedVersions).u16(2).u16(kTls13);
         return handshakeMessage(hs::kServerHello, body);
       },
       "tls: server sent HelloRetryRequest, which this client does not support", alert::kHandshakeFailure},
      {"TLS 1.2 answer",
       [&](const Bytes& sid) {
         Bytes body;
         body.reserve(128);
         base::ByteWriter w(body);
         w.u16(0x0303).bytes(ByteView(random)).u8(static_cast<uint8_t>(sid.size())).bytes(sid);
         w.u16(0xc02f).u8(0);
         return handshakeMessage(hs::kServerHello, body);
       },
       "tls: server does not speak TLS 1.3", alert::kProtocolVersion},
      {"downgrade sentinel",
       [&](const Bytes& sid) { return buildServerHello(downgrade, sid, 0x1301, {group::kX25519, goodShare}); },
       "tls: downgrade sentinel in ServerHello", alert::kIllegalParameter},
      {"session id not echoed",
       [&](const Bytes&) { return buildServerHello(random, Bytes(32, 1), 0x1301, {group::kX25519, goodShare}); },
       "tls: server did not echo the session id", alert::kIllegalParameter},
      {"unoffered suite",
       [&](const Bytes& sid) { return buildServerHello(random, sid, 0x1304, {group::kX25519, goodShare}); },
       "tls: server selected an unoffered cipher suite", alert::kIllegalParameter},
      {"TLS 1.2 suite",
       [&](const Bytes& sid) { return buildServerHello(random, sid, 0xc02f, {group::kX25519, goodShare}); },
       "tls: server selected an unoffered cipher suite", alert::kIllegalParameter},
      {"all-zero share",
       [&](const Bytes& sid) { return buildServerHello(random, sid, 0x1301, {group::kX25519, Bytes(32, 0)}); },
       "tls: X25519 shared secret is all zero", alert::kIllegalParameter},
      {"hybrid group",
       [&](const Bytes& sid) { return buildServerHello(random, sid, 0x1301, {group::kX25519MLKEM768, Bytes(1120, 5)}); },
       "tls: server selected X25519MLKEM768, which this client cannot complete", alert::kHandshakeFailure},
      {"group without a share",
       [&](const Bytes& sid) { return buildServerHello(random, sid, 0x1301, {group::kSecp256r1, Bytes(65, 4)}); },
       "tls: server selected a group without a key share", alert::kIllegalParameter},
      {"truncated",
       [&](const Bytes& sid) {
         Bytes m = buildServerHello(random, sid, 0x1301, {group::kX25519, goodShare});
         m.pop_back();
         m[3] -= 1;
         return m;
       },
       "tls: malformed ServerHello", alert::kDecodeError},
      {"extension a ServerHello may not carry",
       [&](const Bytes& sid) {
         return withExtension(buildServerHello(random, sid, 0x1301, {group::kX25519, goodShare}),
                              ext::kRenegotiationInfo);
       },
       "tls: unexpected extension 65281 in ServerHello", alert::kUnsupportedExtension},
      // The extensions are judged after the version, the session id and the suite.
      {"session id not echoed, and an extension it may not carry",
       [&](const Bytes&) {
         return withExtension(
             buildServerHello(random, Bytes(32, 1), 0x1301, {group::kX25519, goodShare}),
             ext::kAlpn);
       },
       "tls: server did not echo the session id", alert::kIllegalParameter},
  };
  for (const auto& c : cases) {
    CraftedServerHello f;
    auto st = f.feed(c.make(f.sessionId));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // A fatal alert goes back to the server, in the clear: no keys are installed yet.
    EXPECT_EQ(Bytes(f.client.output().begin(), f.client.output().end()),
              (Bytes{record::kAlert, 3, 3, 0, 2, alert::kLevelFatal, c.alert}))
        << c.name;
  }
}

}  // namespace
}  // namespace tls
