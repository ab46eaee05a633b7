#include "tunnel/device/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tunnel/device/test_tcp4.h"

namespace tunnel::offload {
namespace {

using tunnel::testing::checksumsValid;
using tunnel::testing::get16;
using tunnel::testing::get32;
using tunnel::testing::referenceSum;
using tunnel::testing::Tcp4;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The folded sum as the bytes it is stored as, read big-endian like the reference.
uint16_t asStored(uint16_t folded) {
  uint8_t b[2];
  std::memcpy(b, &folded, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

TEST(OffloadChecksum, MatchesTheReferenceForEveryLengthAndWhenChained) {
  for (size_t n : {0u, 1u, 2u, 7u, 8u, 31u, 32u, 33u, 63u, 1499u, 1500u, 65535u}) {
    auto data = randomBytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(asStored(foldSum(addSum(data))), referenceSum(data)) << "length " << n;
    // All ones everywhere: the carries wrap around many times.
    std::vector<uint8_t> ones(n, 0xff);
    EXPECT_EQ(asStored(foldSum(addSum(ones))), referenceSum(ones)) << "length " << n;
  }
  auto data = randomBytes(1000, 9);
  std::span<const uint8_t> all(data);
  // Pieces of any even length chain, whether or not they end on a 4-byte boundary.
  for (size_t cut : {40u, 42u, 998u}) {
    EXPECT_EQ(foldSum(addSum(all.subspan(cut), addSum(all.first(cut)))), foldSum(addSum(all)))
        << "cut at " << cut;
  }
}

TEST(OffloadChecksum, CompletesWhatTheKernelLeftPartial) {
  Tcp4 t;
  auto payload = randomBytes(1001, 3);  // odd: the last byte is padded
  const auto good = t.build(payload);
  auto partial = good;
  // The kernel's partial form: the pseudo-header's sum, not complemented, in the field.
  std::vector<uint8_t> ph(good.begin() + 12, good.begin() + 20);
  const size_t tcpLen = good.size() - 20;
  ph.insert(ph.end(), {0, 6, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen)});
  tunnel::testing::set16(partial, 36, referenceSum(ph));
  ASSERT_TRUE(completeChecksum(partial, 20, 16));
  EXPECT_EQ(get16(partial, 36), get16(good, 36));

  EXPECT_FALSE(completeChecksum(partial, partial.size() + 1, 0));
  EXPECT_FALSE(completeChecksum(partial, partial.size() - 1, 0));
  EXPECT_FALSE(completeChecksum(partial, 20, partial.size() - 21));
}

TEST(OffloadSegmenter, CutsLikeTheKernelWould) {
  struct Case {
    const char* name;
    size_t payload, mss;
    uint8_t flags;
    std::vector<uint8_t> options;
  };
  const std::vector<Case> cases = {
      {"timestamps, PSH", 10000, 1448, kAck | kPsh, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"FIN and CWR", 2920, 1460, kAck | kPsh | kFin | kCwr, {}},
      {"one piece", 1000, 1460, kAck, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tcp4 t;
    t.flags = c.flags;
    t.options = c.options;
    t.seq = 0xfffff000;  // wraps around
    const auto payload = randomBytes(c.payload, 5);
    const auto big = t.build(payload);
    Segmenter s;
    ASSERT_TRUE(s.start(big, c.mss));
    const size_t count = (c.payload + c.mss - 1) / c.mss;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(s.active());
      std::vector<uint8_t> out(s.nextSize());
      ASSERT_EQ(s.next(out), out.size());
      const size_t hl = 40 + c.options.size();
      const size_t len = std::min(c.mss, c.payload - i * c.mss);
      ASSERT_EQ(out.size(), hl + len);
      EXPECT_EQ(get16(out, 2), out.size());
      EXPECT_EQ(get16(out, 4), t.id + i);
      EXPECT_TRUE(checksumsValid(out)) << "segment " << i;
      EXPECT_EQ(get32(out, 24), t.seq + static_cast<uint32_t>(i * c.mss));
      const bool last = i + 1 == count;
      const uint8_t want = static_cast<uint8_t>(
          c.flags & ~(last ? 0 : (kFin | kPsh)) & ~(i == 0 ? 0 : kCwr));
      EXPECT_EQ(out[33], want) << "segment " << i;
      EXPECT_TRUE(std::equal(c.options.begin(), c.options.end(), out.begin() + 40));
      joined.insert(joined.end(), out.begin() + static_cast<std::ptrdiff_t>(hl), out.end());
    }
    EXPECT_FALSE(s.active());
    EXPECT_EQ(joined, payload);
  }
}

TEST(OffloadSegmenter, RefusesWhatIsNotAnUnfragmentedTcpSegment) {
  Tcp4 t;
  auto p = t.build(randomBytes(3000, 1));
  Segmenter s;
  auto udp = p;
  udp[9] = 17;
  EXPECT_FALSE(s.start(udp, 1460));
  auto fragment = p;
  fragment[6] |= 0x20;  // more fragments
  EXPECT_FALSE(s.start(fragment, 1460));
  auto lying = p;
  lying[3] ^= 1;  // total length disagrees with the packet
  EXPECT_FALSE(s.start(lying, 1460));
  EXPECT_FALSE(s.start(p, 0));
  EXPECT_FALSE(s.active());
}

// A run of segments one connection would send back to back.
std::vector<std::vector<uint8_t>> burst(const std::vector<size_t>& sizes, Tcp4 t = {}) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t n : sizes) {
    out.push_back(t.build(randomBytes(n, static_cast<unsigned>(t.seq))));
    t.seq += static_cast<uint32_t>(n);
    ++t.id;
  }
  return out;
}

std::vector<std::span<const uint8_t>> views(const std::vector<std::vector<uint8_t>>& ps) {
  return {ps.begin(), ps.end()};
}

TEST(OffloadJoin, FindsRunsOfOneConnectionsConsecutiveFullSegments) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    size_t want;
  };
  auto edit = [](std::vector<std::vector<uint8_t>> ps, size_t i, auto f) {
    f(ps[i]);
    return ps;
  };
  const auto four = burst({1460, 1460, 1460, 700});
  Tcp4 pureAck;
  Tcp4 fin;
  fin.flags = kAck | kFin;
  Tcp4 syn;
  syn.flags = kSyn | kAck;
  const std::vector<Case> cases = {
      {"three full and a short one", four, 4},
      {"a short one ends the run", burst({1460, 700, 1460}), 2},
      {"a gap in the sequence", edit(four, 2, [](auto& p) { p[27] ^= 1; }), 2},
      {"another acknowledgement", edit(four, 1, [](auto& p) { p[31] ^= 1; }), 1},
      {"another window", edit(four, 3, [](auto& p) { p[35] ^= 1; }), 3},
      {"another port", edit(four, 1, [](auto& p) { p[23] ^= 1; }), 1},
      {"another TTL", edit(four, 1, [](auto& p) { p[8] ^= 1; }), 1},
      {"PSH in the middle still joins", edit(four, 1, [](auto& p) { p[33] |= kPsh; }), 4},
      {"FIN goes alone", edit(four, 1, [](auto& p) { p[33] |= kFin; }), 1},
      {"a pure acknowledgement is not data", {pureAck.build({}), four[0]}, 1},
      {"FIN leading", {fin.build(randomBytes(1460, 2)), four[1]}, 1},
      {"SYN leading", {syn.build(randomBytes(1460, 2)), four[1]}, 1},
      {"no more than 64 KiB", burst(std::vector<size_t>(50, 1460)), 44},
      {"alone", burst({1460}), 1},
  };
  for (const auto& c : cases) {
    auto v = views(c.packets);
    EXPECT_EQ(joinableRun(v, 0), c.want) << c.name;
  }
  auto v = views(four);
  EXPECT_EQ(joinableRun(v, 2), 2u);
  EXPECT_EQ(joinableRun(v, 4), 0u);
}

TEST(OffloadJoin, TheKernelsCutOfAJoinedSegmentGivesBackTheSamePackets) {
  Tcp4 t;
  t.options = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // a SACK block
  t.flags = kAck;
  auto packets = burst({1448, 1448, 1448, 1448, 300}, t);
  packets.back()[33] |= kPsh;
  tunnel::testing::set16(packets.back(), 36, tunnel::testing::referenceTcpChecksum(packets.back()));
  auto v = views(packets);
  ASSERT_EQ(joinableRun(v, 0), packets.size());

  std::vector<uint8_t> joined(120);
  const auto h = joinHeader(v, joined);
  ASSERT_EQ(h.length, 52u);
  EXPECT_EQ(h.segmentSize, 1448);
  EXPECT_EQ(h.checksumStart, 20);
  EXPECT_EQ(h.checksumOffset, 16);
  joined.resize(h.length);
  for (auto& p : packets) joined.insert(joined.end(), p.begin() + 52, p.end());
  EXPECT_EQ(get16(joined, 2), joined.size());
  EXPECT_EQ(referenceSum({joined.data(), 20}), 0xffff);
  EXPECT_NE(joined[33] & kPsh, 0);

  // What the kernel does: cut at segmentSize, each piece with its own sums. Our segmenter does
  // the same cut, which must give back the original packets byte for byte.
  Segmenter s;
  ASSERT_TRUE(s.start(joined, h.segmentSize));
  for (size_t i = 0; i < packets.size(); ++i) {
    std::vector<uint8_t> out(s.nextSize());
    ASSERT_EQ(s.next(out), out.size());
    EXPECT_EQ(out, packets[i]) << "packet " << i;
  }
  // The partial checksum, completed over the whole, verifies the joined segment as one.
  ASSERT_TRUE(completeChecksum(joined, h.checksumStart, h.checksumOffset));
  EXPECT_TRUE(checksumsValid(joined));
}

}  // namespace
}  // namespace tunnel::offload
