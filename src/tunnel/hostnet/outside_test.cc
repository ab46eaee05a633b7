/*
 * Checks the generated nftables text and the choice of the network's resolver as plain strings, so
 * no rule is loaded and no root rights are needed. The first test covers the ruleset of the
 * outside group, the second how the kill switch treats the same mark, and the last the reading of
 * resolv.conf text.
 */
#include "tunnel/hostnet/outside.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "tunnel/hostnet/firewall_linux.h"

namespace tunnel {
namespace {

TEST(OutsideRuleset, MarksByGroupRewritesDNSAndSourceOnThePhysicalInterface) {
  OutsideConfig c{"10.0.0.1", "eth0", "10.0.0.1"};
  // The level counts the components of the group's path: t/quorvantis-outside has two, so the rule
  // has to say level 2.
  std::string v2 = outsideRuleset({"/sys/fs/cgroup/t/quorvantis-outside", true,
                                   "t/quorvantis-outside", 2}, c);
  EXPECT_NE(v2.find("socket cgroupv2 level 2 \"t/quorvantis-outside\" meta mark set 0x51760001"),
            std::string::npos) << v2;
  EXPECT_NE(v2.find("type route hook output"), std::string::npos) << v2;
  EXPECT_NE(v2.find("th dport 53 dnat to 10.0.0.1"), std::string::npos) << v2;
  EXPECT_NE(v2.find("meta mark 0x51760001 oifname \"eth0\" masquerade"), std::string::npos) << v2;
  EXPECT_NE(v2.find("hook postrouting priority 0; policy accept;\n\t\tmeta mark 0x51760001 oifname != "
                    "\"eth0\" drop"),
            std::string::npos)
      << "the guard, where the interface is final: " << v2;
  // The old copy goes in the same transaction.
  EXPECT_EQ(v2.rfind(outsideRemoval(), 0), 0u);

  // A v1 group is matched by its class id, which is the mark itself, so path and level stay empty.
  std::string v1 = outsideRuleset({"/sys/fs/cgroup/net_cls/quorvantis-outside", false, "", 0},
                                  OutsideConfig{"", "ppp0", ""});
  EXPECT_NE(v1.find("meta cgroup 0x51760001 meta mark set 0x51760001"), std::string::npos) << v1;
  EXPECT_EQ(v1.find("dnat"), std::string::npos) << "no resolver: queries go where they were sent";
}

TEST(OutsideRuleset, TheKillSwitchLetsMarkedPacketsOutAndTheGuardKeepsThemOnThePhysicalInterface) {
  FirewallConfig c{"utun0", {"203.0.113.5"}, "eth0", false, true, 443, kOutsideMark};
  std::string r = nftRuleset(c, {});
  const size_t mark = r.find(base::cat("meta mark ", kOutsideMark, " accept"));
  ASSERT_NE(mark, std::string::npos) << r;
  // Rules are tried in order: behind the port 53 drop, the accept would come too late for marked
  // queries.
  EXPECT_LT(mark, r.find("th dport 53 drop")) << "their DNS (sent to the network's resolver) too";
  c.outsideMark = 0;
  EXPECT_EQ(nftRuleset(c, {}).find(base::cat("meta mark ", kOutsideMark)), std::string::npos);
}

TEST(OutsideRuleset, TheNetworksResolverIsTheFirstIPv4ServerNotOnThisMachine) {
  const struct {
    const char* conf;
    const char* want;
  } cases[] = {
      {"nameserver 192.168.1.1\nnameserver 8.8.8.8\n", "192.168.1.1"},
      {"# x\nsearch lan\nnameserver 127.0.0.53\nnameserver fd00::1\nnameserver 10.1.1.1", "10.1.1.1"},
      {"nameserver 127.0.0.53\noptions edns0\n", ""},
      {"nameserver\nnameserver bogus\n", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(firstNetworkResolver(tc.conf), tc.want) << tc.conf;
}

}  // namespace
}  // namespace tunnel
