#include "vlessmini/relay/udp_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vlessmini {
namespace {

using base::Bytes;

Bytes datagram(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
  return d;
}

TEST(UdpFramingTest, SealWritesLengthInFrontAndCutsAtTheLimit) {
  std::vector<uint8_t> frame(kUdpFrameHeader + kUdpMaxDatagram);
  EXPECT_EQ(sealUdpFrame(frame, 5), 7u);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0x05);
  // A 9000-byte datagram read into the buffer arrives cut to 8192.
  EXPECT_EQ(sealUdpFrame(frame, 9000), 2u + 8192u);
  EXPECT_EQ(frame[0], 0x20);
  EXPECT_EQ(frame[1], 0x00);
  EXPECT_EQ(sealUdpFrame(frame, 0), 0u);  // empty datagrams are not sent

  Bytes out;
  Bytes big = datagram(9000);
  EXPECT_EQ(appendUdpFrame(out, big), 8192u);
  ASSERT_EQ(out.size(), 2u + 8192u);
  EXPECT_TRUE(std::equal(out.begin() + 2, out.end(), big.begin()));
  EXPECT_EQ(appendUdpFrame(out, {}), 0u);
  EXPECT_EQ(out.size(), 2u + 8192u);
}

// Decodes `stream` fed in pieces of `piece` bytes; the datagrams, and whether a bad length ended it.
std::vector<Bytes> decode(const Bytes& stream, size_t piece, bool* bad = nullptr) {
  UdpFrameDecoder d;
  std::vector<Bytes> out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    base::ByteView chunk(stream.data() + at, std::min(piece, stream.size() - at));
    while (true) {
      size_t used = 0;
      auto st = d.feed(chunk, used);
      chunk = chunk.subspan(used);
      if (st == FrameReader::Status::BadLength) {
        if (bad) *bad = true;
        return out;
      }
      if (st == FrameReader::Status::Frame) {
        out.emplace_back(d.frame().begin(), d.frame().end());
        if (chunk.empty()) break;
        continue;
      }
      break;
    }
  }
  return out;
}

TEST(UdpFramingTest, DecoderGivesOneDatagramPerFrameHoweverTheStreamIsCut) {
  std::vector<Bytes> sent = {datagram(1), datagram(8192), datagram(300), datagram(2)};
  Bytes stream;
  for (const auto& d : sent) appendUdpFrame(stream, d);
  for (size_t piece : {1u, 2u, 3u, 1000u, 9000u, 100000u}) {
    bool bad = false;
    EXPECT_EQ(decode(stream, piece, &bad), sent) << "piece " << piece;
    EXPECT_FALSE(bad);
  }
}

TEST(UdpFramingTest, LengthZeroOrOverTheLimitEndsTheFlow) {
  struct Case {
    Bytes stream;
    size_t delivered;
  } cases[] = {
      {{0x20, 0x01}, 0},               // 8193 announced
      {{0x00, 0x00}, 0},               // empty frame
      {{0x00, 0x01, 'a', 0xff, 0xff}, 1},  // one good datagram, then 65535
  };
  for (const auto& c : cases) {
    for (size_t piece : {1u, 64u}) {
      bool bad = false;
      EXPECT_EQ(decode(c.stream, piece, &bad).size(), c.delivered);
      EXPECT_TRUE(bad);
    }
  }
  UdpFrameDecoder d;
  Bytes over{0x20, 0x01, 'x'};
  size_t used = 0;
  EXPECT_EQ(d.feed(over, used), FrameReader::Status::BadLength);
  EXPECT_EQ(d.announced(), 8193);
  EXPECT_EQ(d.feed(over, used), FrameReader::Status::BadLength);  // stays ended
  EXPECT_EQ(used, 0u);
  EXPECT_TRUE(udpFrameLengthValid(8192));
  EXPECT_FALSE(udpFrameLengthValid(8193));
  EXPECT_FALSE(udpFrameLengthValid(0));
}

}  // namespace
}  // namespace vlessmini
