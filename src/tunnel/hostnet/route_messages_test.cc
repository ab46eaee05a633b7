// Routing socket messages as macOS writes them, built byte by byte from the layouts of
// <net/route.h> and <net/if.h>: struct rt_msghdr (92 bytes), struct if_msghdr and struct
// ifa_msghdr, each followed by its socket addresses padded to 4 bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tunnel/hostnet/route_messages.h"

namespace tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// struct sockaddr_in: sin_len 16, sin_family AF_INET (2), port, address, 8 zero bytes.
Bytes sockaddrIn(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}
// A netmask keeps its bytes up to the last non-zero one; the empty mask of a default route has
// sa_len 0 and takes 4 bytes.
Bytes netmask(std::vector<uint8_t> maskBytes) {
  if (maskBytes.empty()) return {0, 0, 0, 0};
  Bytes m = {static_cast<uint8_t>(4 + maskBytes.size()), 2, 0, 0};
  m.insert(m.end(), maskBytes.begin(), maskBytes.end());
  while (m.size() % 4) m.push_back(0);
  return m;
}

// struct rt_msghdr: msglen, version, type, index, (pad), flags, addrs, pid, seq, errno, use,
// inits, rt_metrics (14 x 4 bytes).
Bytes routeMessage(uint8_t type, uint16_t index, int addrs, const std::vector<Bytes>& sockaddrs,
                   uint8_t version = rtm::kVersion) {
  Bytes m(rtm::kRouteHeader, 0);
  m[2] = version;
  m[3] = type;
  put16(m, 4, index);
  put32(m, 8, 0x803);  // RTF_UP | RTF_GATEWAY | RTF_STATIC
  put32(m, 12, static_cast<uint32_t>(addrs));
  put32(m, 16, 321);   // the sender's pid
  for (const auto& s : sockaddrs) m.insert(m.end(), s.begin(), s.end());
  put16(m, 0, static_cast<uint16_t>(m.size()));
  return m;
}

// struct if_msghdr (RTM_IFINFO) and struct ifa_msghdr (RTM_NEWADDR, RTM_DELADDR): msglen,
// version, type, addrs, flags, index, then interface data.
Bytes interfaceMessage(uint8_t type, uint16_t index, size_t size) {
  Bytes m(size, 0);
  m[2] = rtm::kVersion;
  m[3] = type;
  put32(m, 8, 0x8863);  // IFF_UP | IFF_BROADCAST | IFF_RUNNING | ...
  put16(m, 12, index);
  put16(m, 0, static_cast<uint16_t>(m.size()));
  return m;
}

constexpr int kDstGwMask = rtm::kAddrDst | rtm::kAddrGateway | rtm::kAddrNetmask;

Bytes join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(RouteMessagesTest, TellsTheDefaultRouteFromOtherRoutes) {
  struct Case {
    const char* what;
    Bytes message;
    bool ipv4Default;
  };
  const std::vector<Case> cases = {
      {"default via 192.168.1.1 deleted",
       routeMessage(rtm::kDelete, 4, kDstGwMask,
                    {sockaddrIn(0, 0, 0, 0), sockaddrIn(192, 168, 1, 1), netmask({})}),
       true},
      {"default changed to 10.0.0.1",
       routeMessage(rtm::kChange, 5, kDstGwMask,
                    {sockaddrIn(0, 0, 0, 0), sockaddrIn(10, 0, 0, 1), netmask({})}),
       true},
      {"host route to the server: no netmask",
       routeMessage(rtm::kAdd, 4, rtm::kAddrDst | rtm::kAddrGateway,
                    {sockaddrIn(203, 0, 113, 7), sockaddrIn(192, 168, 1, 1)}),
       false},
      {"10.0.0.0/8", routeMessage(rtm::kAdd, 4, kDstGwMask,
                                 {sockaddrIn(10, 0, 0, 0), sockaddrIn(192, 168, 1, 1),
                                  netmask({255})}),
       false},
      {"0.0.0.0/1 into a tunnel", routeMessage(rtm::kAdd, 9, kDstGwMask,
                                               {sockaddrIn(0, 0, 0, 0), sockaddrIn(10, 66, 66, 1),
                                                netmask({128})}),
       false},
      {"IPv6 default (AF_INET6 is 30)",
       routeMessage(rtm::kAdd, 4, rtm::kAddrDst | rtm::kAddrNetmask,
                    {Bytes{28, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     netmask({})}),
       false},
      {"addresses cut short", routeMessage(rtm::kAdd, 4, kDstGwMask, {Bytes{16, 2, 0, 0}}), false},
  };
  for (const auto& c : cases) {
    auto got = parseRouteMessages(c.message);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].ipv4Default, c.ipv4Default) << c.what;
    EXPECT_EQ(movesDefaultRoute(got), c.ipv4Default) << c.what;
  }
}

TEST(RouteMessagesTest, ReadsSeveralMessagesAndStopsAtACutOne) {
  Bytes hostRoute = routeMessage(rtm::kAdd, 4, rtm::kAddrDst | rtm::kAddrGateway,
                                 {sockaddrIn(203, 0, 113, 7), sockaddrIn(192, 168, 1, 1)});
  Bytes linkDown = interfaceMessage(rtm::kIfInfo, 6, 112);
  Bytes newAddr = interfaceMessage(rtm::kNewAddr, 7, 20);
  Bytes oldVersion = routeMessage(rtm::kDelete, 4, kDstGwMask,
                                  {sockaddrIn(0, 0, 0, 0), sockaddrIn(192, 168, 1, 1), netmask({})},
                                  4);
  Bytes all = join({hostRoute, oldVersion, linkDown, newAddr});
  auto got = parseRouteMessages(all);
  ASSERT_EQ(got.size(), 3u);  // the other version is skipped
  EXPECT_EQ(got[0].type, rtm::kAdd);
  EXPECT_EQ(got[1].type, rtm::kIfInfo);
  EXPECT_EQ(got[1].ifIndex, 6);
  EXPECT_EQ(got[2].type, rtm::kNewAddr);
  EXPECT_EQ(got[2].ifIndex, 7);
  EXPECT_TRUE(movesDefaultRoute(got));
  EXPECT_FALSE(movesDefaultRoute(parseRouteMessages(hostRoute)));

  // A message whose length runs past the read, or is shorter than its header, ends it.
  Bytes cut = join({hostRoute, Bytes(linkDown.begin(), linkDown.end() - 10)});
  EXPECT_EQ(parseRouteMessages(cut).size(), 1u);
  Bytes shortRoute = hostRoute;
  put16(shortRoute, 0, 40);
  shortRoute.resize(40);
  EXPECT_TRUE(parseRouteMessages(join({shortRoute, linkDown})).empty());
  EXPECT_TRUE(parseRouteMessages(Bytes{0, 0, 5, 1}).empty());
  EXPECT_TRUE(parseRouteMessages(Bytes{}).empty());
}

}  // namespace
}  // namespace tunnel
