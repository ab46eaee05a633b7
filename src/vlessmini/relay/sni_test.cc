#include "vlessmini/relay/sni.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlessmini {
namespace {

using base::Bytes;

struct Extension {
  uint16_t type;
  Bytes body;
};

Bytes serverNameExt(std::string_view name, uint8_t nameType = 0) {
  Bytes b;
  auto n = static_cast<uint16_t>(name.size());
  base::ByteWriter(b).u16(static_cast<uint16_t>(n + 3)).u8(nameType).u16(n).bytes(name);
  return b;
}

// A TLS record holding a ClientHello with the given extensions.
Bytes clientHello(const std::vector<Extension>& exts) {
  Bytes b;
  base::ByteWriter w(b);
  w.u8(22).u16(0x0301).openBlock(2);       // record
  w.u8(1).openBlock(3);                    // handshake
  w.u16(0x0303).bytes(Bytes(32, 0xab));    // version, random
  w.u8(32).bytes(Bytes(32, 0xcd));         // session id
  w.u16(4).u16(0x1301).u16(0x1302);        // cipher suites
  w.u8(1).u8(0);                           // compression
  w.openBlock(2);
  for (const auto& e : exts) {
    w.u16(e.type).openBlock(2);
    w.bytes(e.body);
    w.closeBlock();
  }
  w.closeBlock();
  w.closeBlock();
  w.closeBlock();
  return b;
}

const Extension kGrease{0x0a0a, {}};
const Extension kAlpn{16, {0, 3, 2, 'h', '2'}};

TEST(ParseTLSSNITest, FindsTheNameWhereverTheExtensionStands) {
  EXPECT_EQ(parseTLSSNI(clientHello({{0, serverNameExt("ads.example.com")}})), "ads.example.com");
  EXPECT_EQ(parseTLSSNI(clientHello({kGrease, kAlpn, {0, serverNameExt("Ads.Example.COM")}, kAlpn})),
            "ads.example.com");
  EXPECT_EQ(parseTLSSNI(clientHello({kAlpn})), "");
  EXPECT_EQ(parseTLSSNI(clientHello({})), "");
}

TEST(ParseTLSSNITest, CutShortHelloIsScannedAsFarAsItGoes) {
  Bytes hello = clientHello({kAlpn, {0, serverNameExt("tracker.example")}, {21, Bytes(300, 0)}});
  // Cut inside the padding after the name: the name lies wholly in the bytes and is found.
  EXPECT_EQ(parseTLSSNI(base::ByteView(hello).first(hello.size() - 200)), "tracker.example");
  // Cut right after the name: found; one byte earlier: not.
  size_t nameEnd = hello.size() - 304;
  EXPECT_EQ(parseTLSSNI(base::ByteView(hello).first(nameEnd)), "tracker.example");
  EXPECT_EQ(parseTLSSNI(base::ByteView(hello).first(nameEnd - 1)), "");
  // Any cut before the extensions gives nothing, and nothing reads out of bounds (ASan).
  for (size_t n = 0; n < nameEnd; ++n) {
    EXPECT_EQ(parseTLSSNI(base::ByteView(hello).first(n)), "") << n;
  }
}

TEST(ParseTLSSNITest, MalformedHellosGiveNoName) {
  Bytes good = clientHello({{0, serverNameExt("a.example")}});
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"not a handshake record", [&] { Bytes b = good; b[0] = 23; return b; }()},
      {"not a ClientHello", [&] { Bytes b = good; b[5] = 2; return b; }()},
      {"first extension claims too much", clientHello({{16, Bytes(4)}, {0, serverNameExt("a.example")}}) },
      {"server name of another type", clientHello({{0, serverNameExt("a.example", 1)}})},
      {"server-name extension under 5 bytes", clientHello({{0, Bytes{0, 2, 0, 0}}})},
      {"name longer than its extension", clientHello({{0, Bytes{0, 5, 0, 0, 9, 'a', 'b'}}})},
  };
  // Make the first extension of the third case claim more bytes than remain.
  Bytes& overlong = cases[2].bytes;
  size_t extStart = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 4 + 1 + 1 + 2;
  overlong[extStart + 2] = 0x40;
  for (const auto& c : cases) EXPECT_EQ(parseTLSSNI(c.bytes), "") << c.what;
  EXPECT_EQ(parseTLSSNI(good), "a.example");
}

TEST(ParseTLSSNITest, OnlyTheFirstEntryOfTheListCounts) {
  Bytes ext = serverNameExt("first.example");
  ext.insert(ext.end(), {0, 0, 6, 's', 'e', 'c', 'o', 'n', 'd'});
  EXPECT_EQ(parseTLSSNI(clientHello({{0, ext}})), "first.example");
}

}  // namespace
}  // namespace vlessmini
