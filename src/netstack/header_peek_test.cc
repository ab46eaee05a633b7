#include "netstack/header_peek.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/test_packets.h"

namespace netstack {
namespace {

using testing::ACK;
using testing::Bytes;
using testing::SYN;
using Action = HeaderPeek::Action;

const auto kApp4 = asio::ip::make_address("10.1.2.3");
const auto kDest4 = asio::ip::make_address("93.184.216.34");
const auto kApp6 = asio::ip::make_address("fd00::2");
const auto kDest6 = asio::ip::make_address("2001:db8::80");

std::array<uint8_t, 16> bytesOf(const asio::ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

Bytes syn(const asio::ip::address& src, const asio::ip::address& dst, const Bytes& data = {}) {
  testing::TcpOptions opts;
  opts.mss = 1460;
  return testing::tcpPacket(src, 40000, dst, 443, 1000, 0, SYN, 65535, data, opts);
}

Bytes prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// An IPv6 packet with a hop-by-hop options header (8 bytes of padding) in front of its payload.
Bytes withHopByHop(Bytes p) {
  Bytes ext{p[6], 0, 1, 4, 0, 0, 0, 0};  // next header, length 0, PadN of 4
  p[6] = 0;
  const uint16_t len = static_cast<uint16_t>((p[4] << 8 | p[5]) + ext.size());
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p.insert(p.begin() + 40, ext.begin(), ext.end());
  return p;
}

TEST(HeaderPeek, TellsWhatEachPacketStarts) {
  Bytes shortTotal4 = syn(kApp4, kDest4);
  shortTotal4[2] = 0;
  shortTotal4[3] = 20 + 13;  // the IP length ends inside the TCP header
  Bytes badIhl = syn(kApp4, kDest4);
  badIhl[0] = 0x44;
  Bytes longIhl = syn(kApp4, kDest4);
  longIhl[0] = 0x4f;  // 60 bytes of header
  longIhl.resize(50);

  const auto udp4 = testing::udpPacket(kApp4, 5353, kDest4, 53, Bytes(40, 7));
  const auto udp6 = testing::udpPacket(kApp6, 5353, kDest6, 53, Bytes(40, 7));
  const auto frags4 = testing::fragments(udp4, 16, 9);
  const auto frags6 = testing::fragments(udp6, 16, 9);

  struct Case {
    std::string name;
    Bytes packet;
    bool hasAddresses;
    Action action;
  };
  const std::vector<Case> cases = {
      {"IPv4 SYN", syn(kApp4, kDest4), true, Action::kTcpSyn},
      {"IPv4 SYN+ACK", testing::tcpPacket(kApp4, 40000, kDest4, 443, 1, 1, SYN | ACK, 65535), true,
       Action::kLeave},
      {"IPv4 data", testing::tcpPacket(kApp4, 40000, kDest4, 443, 1, 1, ACK, 65535, Bytes(9)), true,
       Action::kLeave},
      {"IPv4 UDP", udp4, true, Action::kUdp},
      {"IPv4 UDP first fragment", frags4.front(), true, Action::kUdp},
      {"IPv4 UDP later fragment", frags4.back(), true, Action::kLeave},
      {"IPv4 to 0.0.0.0", syn(kApp4, asio::ip::make_address("0.0.0.0")), true, Action::kDrop},
      {"IPv4 broadcast",
       testing::udpPacket(kApp4, 1, asio::ip::make_address("255.255.255.255"), 67, {}), true,
       Action::kDrop},
      {"IPv4 multicast", testing::udpPacket(kApp4, 1, asio::ip::make_address("239.1.2.3"), 5, {}),
       true, Action::kDrop},
      {"IPv4 IP length inside the TCP header", shortTotal4, true, Action::kLeave},
      {"IPv4 header length under 20", badIhl, false, Action::kLeave},
      {"IPv4 header length past the bytes", longIhl, false, Action::kLeave},
      {"IPv4 cut after the IP header", prefix(syn(kApp4, kDest4), 30), true, Action::kLeave},
      {"IPv6 SYN", syn(kApp6, kDest6), true, Action::kTcpSyn},
      {"IPv6 SYN behind hop-by-hop options", withHopByHop(syn(kApp6, kDest6)), true,
       Action::kTcpSyn},
      {"IPv6 UDP", udp6, true, Action::kUdp},
      {"IPv6 UDP first fragment", frags6.front(), true, Action::kUdp},
      {"IPv6 UDP later fragment", frags6.back(), true, Action::kLeave},
      {"IPv6 multicast", testing::udpPacket(kApp6, 1, asio::ip::make_address("ff02::fb"), 5, {}),
       true, Action::kDrop},
      {"IPv6 to ::", syn(kApp6, asio::ip::make_address("::")), true, Action::kDrop},
      {"IPv6 shorter than its header", prefix(udp6, 39), false, Action::kLeave},
      {"version 5", Bytes{0x50, 0, 0, 20}, false, Action::kLeave},
      {"empty", Bytes{}, false, Action::kLeave},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderPeek got = peekHeader(c.packet);
    EXPECT_EQ(got.hasAddresses, c.hasAddresses);
    EXPECT_EQ(got.action, c.action);
  }
}

TEST(HeaderPeek, GivesTheEndsPortsAndWhatASynCarries) {
  struct Case {
    asio::ip::address app, dest;
    Bytes packet;
    size_t synData;  // behind the TCP header and its MSS option
  };
  const std::vector<Case> cases = {
      {kApp4, kDest4, syn(kApp4, kDest4, Bytes(5, 1)), 5},
      {kApp6, kDest6, syn(kApp6, kDest6, Bytes(5, 1)), 5},
      {kApp6, kDest6, withHopByHop(syn(kApp6, kDest6, Bytes(3, 1))), 3},
      {kApp4, kDest4, syn(kApp4, kDest4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.to_string() + " " + std::to_string(c.packet.size()));
    const HeaderPeek got = peekHeader(c.packet);
    ASSERT_EQ(got.action, Action::kTcpSyn);
    EXPECT_EQ(got.version, c.app.is_v6() ? 6 : 4);
    EXPECT_EQ(got.source, bytesOf(c.app));
    EXPECT_EQ(got.destination, bytesOf(c.dest));
    EXPECT_EQ(got.sourcePort, 40000);
    EXPECT_EQ(got.destinationPort, 443);
    EXPECT_EQ(got.sequence, 1000u);
    EXPECT_EQ(got.synDataLength, c.synData);

    const HeaderPeek udp = peekHeader(testing::udpPacket(c.app, 5353, c.dest, 53, Bytes(3)));
    ASSERT_EQ(udp.action, Action::kUdp);
    EXPECT_EQ(udp.sourcePort, 5353);
    EXPECT_EQ(udp.destinationPort, 53);
  }

  // Bytes past the IP length are not the SYN's data.
  Bytes padded = syn(kApp4, kDest4, Bytes(5, 1));
  padded.insert(padded.end(), 30, 0);
  EXPECT_EQ(peekHeader(padded).synDataLength, 5u);
}

// Every cut of a SYN is safe to look at (nothing past it is read), and it is seen as a SYN only
// once the TCP flags are inside the bytes.
TEST(HeaderPeek, EveryCutOfASynIsSafe) {
  for (const Bytes& whole : {syn(kApp4, kDest4), withHopByHop(syn(kApp6, kDest6))}) {
    const size_t flagsEnd = (whole[0] >> 4 == 4 ? 20 : 48) + 14;
    for (size_t n = 0; n <= whole.size(); ++n) {
      const HeaderPeek got = peekHeader(prefix(whole, n));
      EXPECT_EQ(got.action == Action::kTcpSyn, n >= flagsEnd) << "cut at " << n;
    }
  }
}

}  // namespace
}  // namespace netstack
