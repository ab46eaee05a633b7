// The ClientHello reader and JA4 against FoxIO's published example, the JA4_a edge cases, and
// record reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "hello_view.h"
#include "ja4.h"
#include "status_assertions.h"

namespace chrome_parity {
namespace {

struct Ext {
  uint16_t type;
  Bytes body;
};

Bytes u16Block(const std::vector<uint16_t>& values, int prefix) {
  Bytes b;
  base::ByteWriter w(b);
  w.openBlock(prefix);
  for (uint16_t v : values) w.u16(v);
  w.closeBlock();
  return b;
}

Bytes alpnBody(const std::vector<std::string>& protos) {
  Bytes b;
  base::ByteWriter w(b);
  w.openBlock(2);
  for (const auto& p : protos) {
    w.openBlock(1);
    w.bytes(p);
    w.closeBlock();
  }
  w.closeBlock();
  return b;
}

Bytes sniBody(const std::string& name) {
  Bytes b;
  base::ByteWriter w(b);
  w.openBlock(2);
  w.u8(0);
  w.openBlock(2);
  w.bytes(name);
  w.closeBlock();
  w.closeBlock();
  return b;
}

Bytes helloMessage(const std::vector<uint16_t>& suites, const std::vector<Ext>& exts,
                   uint16_t legacyVersion = 0x0303) {
  Bytes b;
  base::ByteWriter w(b);
  w.u8(1);
  w.openBlock(3);
  w.u16(legacyVersion);
  w.bytes(Bytes(32, 0x11));
  w.u8(32).bytes(Bytes(32, 0x22));
  w.openBlock(2);
  for (uint16_t s : suites) w.u16(s);
  w.closeBlock();
  w.u8(1).u8(0);
  w.openBlock(2);
  for (const auto& e : exts) {
    w.u16(e.type);
    w.openBlock(2);
    w.bytes(e.body);
    w.closeBlock();
  }
  w.closeBlock();
  w.closeBlock();
  return b;
}

Bytes inRecords(const Bytes& message, size_t fragment) {
  Bytes out;
  for (size_t at = 0; at < message.size(); at += fragment) {
    size_t n = std::min(fragment, message.size() - at);
    out.insert(out.end(), {0x16, 0x03, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), message.begin() + static_cast<long>(at),
               message.begin() + static_cast<long>(at + n));
  }
  return out;
}

// The lists of FoxIO's JA4 example (a Chrome hello of its day); the fingerprint and its raw form
// are the ones published with it.
const std::vector<uint16_t> kExampleSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c,
                                              0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c,
                                              0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kExampleSigalgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                               0x0805, 0x0501, 0x0806, 0x0601};
constexpr const char* kExampleJa4 = "t13d1516h2_8daaf6152771_e5627efa2ab1";
constexpr const char* kExampleJa4Raw =
    "t13d1516h2_002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,cca9_"
    "0005,000a,000b,000d,0012,0015,0017,001b,0023,002b,002d,0033,4469,ff01_"
    "0403,0804,0401,0503,0805,0501,0806,0601";

std::vector<Ext> exampleExtensions() {
  return {{0x0000, sniBody("example.com")},
          {0x0005, {1, 0, 0, 0, 0}},
          {0x000a, u16Block({0x001d, 0x0017, 0x0018}, 2)},
          {0x000b, {1, 0}},
          {0x000d, u16Block(kExampleSigalgs, 2)},
          {0x0010, alpnBody({"h2", "http/1.1"})},
          {0x0012, {}},
          {0x0015, Bytes(7, 0)},
          {0x0017, {}},
          {0x001b, u16Block({2}, 1)},
          {0x0023, {}},
          {0x002b, u16Block({0x0304, 0x0303}, 1)},
          {0x002d, {1, 1}},
          {0x0033, {0, 0}},
          {0x4469, {}},
          {0xff01, {0}}};
}

TEST(Ja4, PublishedExample) {
  auto h = parseHelloMessage(helloMessage(kExampleSuites, exampleExtensions()));
  ASSERT_OK(h);
  auto fp = ja4(*h);
  ASSERT_OK(fp);
  EXPECT_EQ(fp->fingerprint, kExampleJa4);
  EXPECT_EQ(fp->raw, kExampleJa4Raw);
}

// GREASE anywhere and a different extension order leave JA4 as it was.
TEST(Ja4, IgnoresGreaseAndExtensionOrder) {
  std::vector<uint16_t> suites = kExampleSuites;
  suites.insert(suites.begin(), 0x7a7a);
  auto exts = exampleExtensions();
  for (auto& e : exts) {
    if (e.type == 0x000d) {
      std::vector<uint16_t> algs = kExampleSigalgs;
      algs.insert(algs.begin(), 0xeaea);
      e.body = u16Block(algs, 2);
    }
    if (e.type == 0x002b) e.body = u16Block({0x3a3a, 0x0304, 0x0303}, 1);
    if (e.type == 0x000a) e.body = u16Block({0x0a0a, 0x001d, 0x0017}, 2);
  }
  std::mt19937 gen(7);
  std::shuffle(exts.begin(), exts.end(), gen);
  exts.insert(exts.begin(), Ext{0xcaca, {}});
  exts.push_back(Ext{0x1a1a, {0}});
  auto h = parseHelloMessage(helloMessage(suites, exts));
  ASSERT_OK(h);
  auto fp = ja4(*h);
  ASSERT_OK(fp);
  EXPECT_EQ(fp->fingerprint, kExampleJa4);
}

TEST(Ja4, FirstSection) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Ext>&, uint16_t& legacy)> edit;
    const char* want;
  };
  auto drop = [](std::vector<Ext>& e, uint16_t type) {
    std::erase_if(e, [type](const Ext& x) { return x.type == type; });
  };
  auto setAlpn = [](std::vector<Ext>& e, std::vector<std::string> protos) {
    for (auto& x : e) {
      if (x.type == 0x0010) x.body = alpnBody(protos);
    }
  };
  std::vector<Case> cases = {
      {"no SNI", [&](auto& e, auto&) { drop(e, 0x0000); }, "t13i1515h2"},
      {"no ALPN", [&](auto& e, auto&) { drop(e, 0x0010); }, "t13d151500"},
      {"first ALPN http/1.1", [&](auto& e, auto&) { setAlpn(e, {"http/1.1", "h2"}); }, "t13d1516h1"},
      {"one-character ALPN", [&](auto& e, auto&) { setAlpn(e, {"x"}); }, "t13d1516xx"},
      {"ALPN not alphanumeric", [&](auto& e, auto&) { setAlpn(e, {"\xab-\xcd"}); }, "t13d1516ad"},
      {"no supported_versions: legacy TLS 1.2",
       [&](auto& e, auto&) { drop(e, 0x002b); }, "t12d1515h2"},
      {"no supported_versions: legacy TLS 1.0",
       [&](auto& e, uint16_t& legacy) {
         drop(e, 0x002b);
         legacy = 0x0301;
       },
       "t10d1515h2"},
  };
  for (const auto& c : cases) {
    auto exts = exampleExtensions();
    uint16_t legacy = 0x0303;
    c.edit(exts, legacy);
    auto h = parseHelloMessage(helloMessage(kExampleSuites, exts, legacy));
    ASSERT_OK(h) << c.name;
    auto fp = ja4(*h);
    ASSERT_OK(fp) << c.name;
    EXPECT_EQ(fp->fingerprint.substr(0, 10), c.want) << c.name;
  }
}

TEST(HelloView, ReassemblesRecordsFedPieceByPiece) {
  Bytes msg = helloMessage(kExampleSuites, exampleExtensions());
  for (size_t fragment : {size_t{40}, msg.size()}) {
    Bytes wire = inRecords(msg, fragment);
    RecordReader reader;
    size_t completeAt = 0;
    for (size_t n = 1; n <= wire.size(); ++n) {
      auto st = reader.feed(ByteView(wire).first(n));
      ASSERT_OK(st);
      if (*st == RecordReader::State::kComplete) {
        completeAt = n;
        break;
      }
    }
    EXPECT_EQ(completeAt, wire.size()) << "fragment " << fragment;
    auto h = reader.hello();
    ASSERT_OK(h);
    EXPECT_EQ(h->message, msg);
    EXPECT_EQ(h->recordVersion, 0x0301);
    EXPECT_EQ(h->recordCount, (msg.size() + fragment - 1) / fragment);
    auto name = h->serverName();
    ASSERT_TRUE(name.ok() && name->has_value());
    EXPECT_EQ(**name, "example.com");
    EXPECT_EQ(*h->alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  }
}

TEST(HelloView, RejectsMalformed) {
  Bytes msg = helloMessage(kExampleSuites, exampleExtensions());
  auto dup = exampleExtensions();
  dup.push_back(Ext{0x0017, {}});
  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes alert = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28};
  Bytes truncatedMsg(msg.begin(), msg.end() - 1);
  truncatedMsg[3] = static_cast<uint8_t>(truncatedMsg[3] - 1);  // lengths agree, last extension cut
  std::vector<Case> cases = {
      {"not a handshake record", alert},
      {"duplicate extension", inRecords(helloMessage(kExampleSuites, dup), 1000)},
      {"extension block cut short", inRecords(truncatedMsg, 1000)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseHelloRecords(c.wire).ok()) << c.name;
  }
  EXPECT_OK(parseHelloRecords(inRecords(msg, 1000)));
}

}  // namespace
}  // namespace chrome_parity
