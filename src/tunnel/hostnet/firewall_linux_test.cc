/*
 * Compares generated firewall text and parsed `ip addr` output with literal strings, so no
 * interface is read and no rule is loaded. The networks the first test extracts have the form that
 * nftRuleset takes in the second. That one config is rendered with the LAN open, then again with
 * it closed, and the removal text is checked last.
 */
#include "tunnel/hostnet/firewall_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NftFirewallTest, LocalNetworksFromIpAddr) {
  constexpr char kOutput[] =
      "2: wlp2s0    inet 192.168.1.23/24 brd 192.168.1.255 scope global dynamic wlp2s0\\       "
      "valid_lft 85127sec preferred_lft 85127sec\n"
      "2: wlp2s0    inet 10.20.30.40/8 scope global secondary wlp2s0\\       valid_lft forever\n"
      "2: wlp2s0    inet6 2001:db8:4a1:7c00:1051:aa2b:3c4d:5e6f/64 scope global dynamic\n"
      "2: wlp2s0    inet6 fe80::1c8f:5a3e:9b2d:4f11/64 scope link \\       valid_lft forever\n"
      "2: wlp2s0    inet 172.16.0.9/33 scope global wlp2s0\n";
  EXPECT_THAT(networksFromIpAddr(kOutput),
              ElementsAre("192.168.1.0/24", "10.0.0.0/8", "2001:db8:4a1:7c00::/64", "fe80::/64"));
}

TEST(NftFirewallTest, OneTransactionThatReplacesTheTable) {
  // Both server addresses go in as one list and come out split by family, each rule with port 443.
  FirewallConfig c{"utun0", {"203.0.113.7", "2001:db8::7"}, "wlp2s0", true, true, 443};
  EXPECT_EQ(
      nftRuleset(c, {"192.168.1.0/24", "fe80::/64"}),
      "table inet quorvantis\n"
      "delete table inet quorvantis\n"
      "table inet quorvantis {\n"
      "\tchain output {\n"
      "\t\ttype filter hook output priority 0; policy drop;\n"
      "\t\toifname \"lo\" accept\n"
      "\t\toifname \"utun0\" accept\n"
      "\t\tip daddr { 203.0.113.7 } tcp dport 443 accept\n"
      "\t\tip6 daddr { 2001:db8::7 } tcp dport 443 accept\n"
      "\t\tmeta mark 0x51560001 oifname \"wlp2s0\" accept\n"
      "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
      "\t\tudp sport 68 udp dport 67 accept\n"
      "\t\tip6 daddr ff02::1:2 udp dport 547 accept\n"
      "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
      "\t\tip daddr { 192.168.1.0/24, 224.0.0.0/4, 255.255.255.255 } accept\n"
      "\t\tip6 daddr { fe80::/64, fe80::/10, ff00::/8 } accept\n"
      "\t}\n"
      "\tchain forward {\n"
      "\t\ttype filter hook forward priority 0; policy drop;\n"
      "\t\toifname \"utun0\" accept\n"
      "\t\tiifname \"utun0\" oifname != \"wlp2s0\" accept\n"
      "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
      "\t\tip daddr { 192.168.1.0/24 } accept\n"
      "\t\tiifname \"wlp2s0\" ip saddr { 192.168.1.0/24 } accept\n"
      "\t\tip6 daddr { fe80::/64 } accept\n"
      "\t\tiifname \"wlp2s0\" ip6 saddr { fe80::/64 } accept\n"
      "\t}\n}\n");
  c.allowLAN = false;
  // The network is still passed in, so its absence from the text shows that allowLAN decides, not
  // an empty list.
  const std::string closed = nftRuleset(c, {"192.168.1.0/24"});
  EXPECT_THAT(closed, Not(HasSubstr("192.168.1.0/24")));
  EXPECT_THAT(closed, Not(HasSubstr("ff00::/8")));
  // Forwarded packets then go into the tunnel or nowhere.
  EXPECT_THAT(closed, HasSubstr("\tchain forward {\n"
                                "\t\ttype filter hook forward priority 0; policy drop;\n"
                                "\t\toifname \"utun0\" accept\n"
                                "\t\tiifname \"utun0\" oifname != \"wlp2s0\" accept\n"
                                "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n"
                                "\t}\n}\n"));
  // The same create-then-delete pair lets removal succeed when the table is already gone.
  EXPECT_EQ(nftRemoval(), "table inet quorvantis\ndelete table inet quorvantis\n");
}

}  // namespace
}  // namespace tunnel
