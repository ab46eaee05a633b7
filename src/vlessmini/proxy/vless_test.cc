#include "vlessmini/proxy/vless.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "base/ip_literal.h"
#include "status_assertions.h"
#include "vlessmini/proxy/vless_response.h"

namespace vlessmini {
namespace {

using base::Bytes;

const Uuid kId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(ParseUUIDTest, AcceptsDigitsWithDashesAnywhere) {
  for (const char* text : {"01234567-89ab-cdef-0123-456789ABCDEF", "0123456789abcdef0123456789ABCDEF",
                           "-0123-4567-89ab-cdef0123456789abcdef--", "0-1-2-3456789abcdef0123456789abcdef"}) {
    auto id = parseUUID(text);
    ASSERT_OK(id) << text;
    EXPECT_EQ(*id, kId) << text;
  }
}

TEST(ParseUUIDTest, RefusesWrongLengthAndNonHex) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"0123456789abcdef0123456789abcde", "expected 32 hex chars"},
      {"0123456789abcdef0123456789abcdef0", "expected 32 hex chars"},
      {"", "expected 32 hex chars"},
      {"--------------------------------", "expected 32 hex chars"},
      {"0123456789abcdef0123456789abcdeg", "hex: invalid byte: U+0067 'g'"},
      {"g123456789abcdef0123456789abcdef", "hex: invalid byte: U+0067 'g'"},
      {"01234567 9abcdef0123456789abcdef", "hex: invalid byte: U+0020 ' '"},
      {std::string("0123456789abcdef0123456789abcde") + '\x01', "hex: invalid byte: U+0001"},
  };
  for (const auto& c : cases) {
    auto id = parseUUID(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error().message(), c.error) << c.text;
  }
}

Bytes header(std::string_view host, uint16_t port, uint8_t command) {
  auto h = buildVLESSHeader(host, port, command, kId);
  EXPECT_OK(h) << host;
  return h.ok() ? *h : Bytes{};
}

Bytes prefix(uint8_t command, uint16_t port) {
  Bytes b{0};
  b.insert(b.end(), kId.begin(), kId.end());
  b.insert(b.end(), {0, command, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BuildVLESSHeaderTest, AddressForms) {
  struct Case {
    std::string host;
    uint16_t port;
    uint8_t command;
    Bytes tail;  // address type and address
  } cases[] = {
      {"192.0.2.1", 443, kCommandTCP, {1, 192, 0, 2, 1}},
      {"10.0.0.1", 53, kCommandUDP, {1, 10, 0, 0, 1}},
      // IPv4-mapped IPv6 is sent as IPv4, in dotted or hex form.
      {"::ffff:10.0.0.1", 80, kCommandTCP, {1, 10, 0, 0, 1}},
      {"::FFFF:a00:1", 80, kCommandTCP, {1, 10, 0, 0, 1}},
      {"2001:db8::1", 8080, kCommandTCP, {3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1", 1, kCommandTCP, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      // Names go unchanged: no case folding, no encoding.
      {"Example.COM", 53, kCommandTCP, {2, 11, 'E', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'C', 'O', 'M'}},
      // Not IP literals, hence names.
      {"1.2.3.04", 1, kCommandTCP, {2, 8, '1', '.', '2', '.', '3', '.', '0', '4'}},
      {"1.2.3", 1, kCommandTCP, {2, 5, '1', '.', '2', '.', '3'}},
      {"fe80::1%1", 1, kCommandTCP, {2, 9, 'f', 'e', '8', '0', ':', ':', '1', '%', '1'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header(c.host, c.port, c.command), concat(prefix(c.command, c.port), c.tail)) << c.host;
  }
}

TEST(BuildVLESSHeaderTest, SizesAndTheDocumentedBytes) {
  Bytes v4 = header("192.0.2.1", 443, kCommandTCP);
  ASSERT_EQ(v4.size(), 26u);
  EXPECT_EQ(Bytes(v4.begin() + 18, v4.end()), (Bytes{0x01, 0x01, 0xbb, 0x01, 0xc0, 0x00, 0x02, 0x01}));
  EXPECT_EQ(header("2001:db8::1", 443, kCommandTCP).size(), 38u);
  EXPECT_EQ(header("example.com", 53, kCommandTCP).size(), 34u);
  EXPECT_EQ(header(std::string(255, 'a'), 1, kCommandTCP).size(), 23u + 255u);
}

TEST(BuildVLESSHeaderTest, RefusesNamesTheLengthByteCannotCarry) {
  EXPECT_EQ(buildVLESSHeader(std::string(256, 'a'), 1, kCommandTCP, kId).error().message(),
            "vless: destination name longer than 255 bytes");
  EXPECT_EQ(buildVLESSHeader("", 1, kCommandTCP, kId).error().message(), "vless: empty destination");
}

// Feeds `stream` in pieces of `piece` bytes and returns what the parser leaves as payload.
Bytes payloadAfterHeader(const Bytes& stream, size_t piece, VlessResponseParser& p) {
  Bytes payload;
  for (size_t at = 0; at < stream.size(); at += piece) {
    base::ByteView chunk(stream.data() + at, std::min(piece, stream.size() - at));
    size_t used = p.consume(chunk);
    payload.insert(payload.end(), chunk.begin() + static_cast<ptrdiff_t>(used), chunk.end());
  }
  return payload;
}

TEST(VlessResponseParserTest, StripsHeaderWhateverThePieces) {
  struct Case {
    Bytes stream;
    Bytes payload;
  } cases[] = {
      {{0x00, 0x00, 'x', 'y'}, {'x', 'y'}},
      {{0x00, 0x03, 0xaa, 0xbb, 0xcc, 0x78, 0x79, 0x7a}, {0x78, 0x79, 0x7a}},
      {{0x07, 0x00, 'd'}, {'d'}},  // the version is not checked
      {{0x00, 0x01, 0xff}, {}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1u, 2u, 3u, 100u}) {
      VlessResponseParser p;
      EXPECT_EQ(payloadAfterHeader(c.stream, piece, p), c.payload) << "piece " << piece;
      EXPECT_TRUE(p.done());
    }
  }
  Bytes big(2 + 255, 0xee);
  big[0] = 0x00;
  big[1] = 0xff;
  big.push_back('z');
  VlessResponseParser p;
  EXPECT_EQ(payloadAfterHeader(big, 7, p), Bytes{'z'});
}

TEST(VlessResponseParserTest, IncompleteHeaderKeepsItsPlace) {
  VlessResponseParser p;
  Bytes one{0x05};
  EXPECT_EQ(p.consume(one), 1u);
  EXPECT_FALSE(p.done());
  EXPECT_EQ(p.version(), 5);
  Bytes rest{0x02, 0x01};
  EXPECT_EQ(p.consume(rest), 2u);
  EXPECT_FALSE(p.done());
  Bytes more{0x02, 'a'};
  EXPECT_EQ(p.consume(more), 1u);
  EXPECT_TRUE(p.done());
  EXPECT_EQ(p.consume(more), 0u);
}

}  // namespace
}  // namespace vlessmini
