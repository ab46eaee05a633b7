/*
 * Tests server address selection and network masking, mostly with fixed inputs. Resolution gets
 * fake lookups, so its order, duplicates and error texts can be compared exactly; one test asks
 * the real system resolver. The filter and masking tests run tables of cases and print the input
 * when a case fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/format.h"
#include "status_assertions.h"
#include "tunnel/hostnet/firewall.h"
#include "tunnel/hostnet/net.h"

namespace tunnel {
namespace {

using ::testing::ElementsAre;

TEST(ResolveServerIPsTest, LiteralsNeedNoLookup) {
  // Counts calls across the three literals below, including the refused IPv6 one, so the final
  // zero shows that none of them reached the resolver.
  int lookups = 0;
  Lookup lookup = [&](const std::string&) -> base::Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"192.0.2.1"};
  };
  auto r = resolveServerIPs("203.0.113.7", lookup);
  ASSERT_OK(r);
  EXPECT_THAT(*r, ElementsAre("203.0.113.7"));
  // The mapped form must come back dotted, as the routes are built from IPv4 text.
  r = resolveServerIPs("::ffff:203.0.113.7", lookup);
  ASSERT_OK(r);
  EXPECT_THAT(*r, ElementsAre("203.0.113.7"));
  // An IPv6 server cannot be pinned to the IPv4 gateway.
  r = resolveServerIPs("2001:db8::7", lookup);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no IPv4 address for \"2001:db8::7\"");
  EXPECT_EQ(lookups, 0);
}

TEST(ResolveServerIPsTest, NamesKeepIPv4InResolverOrder) {
  Lookup lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "vpn.example") {
      return std::vector<std::string>{"198.51.100.9", "2001:db8::9", "203.0.113.7", "198.51.100.9"};
    }
    if (host == "v6.example") return std::vector<std::string>{"2001:db8::9"};
    // The resolver's own message has to reach the caller unchanged, unlike the case above where
    // the lookup succeeds but yields no IPv4.
    return base::Error("lookup " + host + ": Name or service not known");
  };
  auto r = resolveServerIPs("vpn.example", lookup);
  ASSERT_OK(r);
  EXPECT_THAT(*r, ElementsAre("198.51.100.9", "203.0.113.7", "198.51.100.9"));
  r = resolveServerIPs("v6.example", lookup);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no IPv4 address for \"v6.example\"");
  r = resolveServerIPs("nx.example", lookup);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup nx.example: Name or service not known");
}

// Depends on the machine resolving localhost to 127.0.0.1. Contains tolerates further answers
// beside it.
TEST(ResolveServerIPsTest, SystemResolverAnswersLocalhost) {
  auto r = resolveServerIPs("localhost", systemLookup);
  ASSERT_OK(r);
  EXPECT_THAT(*r, ::testing::Contains("127.0.0.1"));
}

}  // namespace
}  // namespace tunnel

namespace tunnel {
namespace {

TEST(TrustedServerIPsTest, DropsWhatCannotBeTheServerOutThere) {
  struct Case {
    std::vector<std::string> ips, lan, kept, dropped;
  };
  // Each row gives the answers, the LAN networks, then the expected kept and dropped lists. Whole
  // lists are compared, so order and the reason in brackets count too. The last row shows that
  // nothing may be left to keep.
  const std::vector<Case> cases = {
      {{"203.0.113.7", "198.51.100.9"}, {"192.168.1.0/24"}, {"203.0.113.7", "198.51.100.9"}, {}},
      {{"127.0.0.1", "169.254.1.1", "224.0.0.251", "0.0.0.0", "255.255.255.255", "203.0.113.7"},
       {},
       {"203.0.113.7"},
       {"127.0.0.1 (loopback)", "169.254.1.1 (link-local)", "224.0.0.251 (multicast)",
        "0.0.0.0 (unspecified)", "255.255.255.255 (broadcast)"}},
      // The LAN's own networks, IPv6 ones ignored; a neighbouring network is not the LAN.
      {{"192.168.1.20", "10.0.0.5", "192.168.2.20"},
       {"192.168.1.0/24", "fd00::/64", "10.0.0.0/8"},
       {"192.168.2.20"},
       {"192.168.1.20 (local network)", "10.0.0.5 (local network)"}},
      {{"192.168.1.20"}, {"192.168.1.0/24"}, {}, {"192.168.1.20 (local network)"}},
  };
  for (const auto& c : cases) {
    TrustedIPs t = trustedServerIPs(c.ips, c.lan);
    EXPECT_EQ(t.kept, c.kept) << base::formatList(c.ips);
    EXPECT_EQ(t.dropped, c.dropped) << base::formatList(c.ips);
  }
}

TEST(TrustedServerIPsTest, KeepsAtMostEightInResolverOrder) {
  std::vector<std::string> ips;
  for (int i = 1; i <= 12; ++i) ips.push_back(base::cat("203.0.113.", i));
  ips.insert(ips.begin(), "127.0.0.1");
  TrustedIPs t = trustedServerIPs(ips, {});
  // Stops the test on a wrong size, because front and back on an empty list are undefined.
  ASSERT_EQ(t.kept.size(), kMaxServerIPs);
  EXPECT_EQ(t.kept.front(), "203.0.113.1");
  EXPECT_EQ(t.kept.back(), "203.0.113.8");
}

}  // namespace
}  // namespace tunnel

namespace tunnel {
namespace {

TEST(NetworkOfTest, ClearsTheHostBitsInTheTextsFamily) {
  struct Case {
    std::string address;
    int prefix;
    std::optional<std::string> network;
  };
  // Prefixes at both ends of the range are covered, 0 clearing everything and 32 or 128 nothing,
  // with -1, 33 and 129 just outside. For the mapped address, 120 is 96 bits of prefix plus 24 of
  // the IPv4 part, so only the final 7 is cleared.
  const Case cases[] = {
      {"10.0.0.7", 24, "10.0.0.0/24"},
      {"192.168.1.77", 0, "0.0.0.0/0"},
      {"192.168.1.77", 32, "192.168.1.77/32"},
      {"172.16.200.9", 12, "172.16.0.0/12"},
      {"fe80::1:2", 64, "fe80::/64"},
      {"2001:db8:0:1::7", 128, "2001:db8:0:1::7/128"},
      {"::ffff:10.0.0.7", 120, "::ffff:10.0.0.0/120"},
      {"10.0.0.7", 33, std::nullopt},
      {"10.0.0.7", -1, std::nullopt},
      {"fe80::1", 129, std::nullopt},
      {"printer.local", 24, std::nullopt},
      {std::string("10.0.0.7\0", 9), 24, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(networkOf(c.address, c.prefix), c.network) << c.address;
}

}  // namespace
}  // namespace tunnel
