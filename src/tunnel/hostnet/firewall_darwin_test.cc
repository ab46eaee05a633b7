#include "tunnel/hostnet/firewall_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/ip_literal.h"
#include "fake_tools.h"
#include "status_assertions.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// `ifconfig en0` of a Wi-Fi interface with IPv4, a link-local and a global IPv6 address.
constexpr char kIfconfigEn0[] =
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
    "\tether 3c:22:fb:12:34:56\n"
    "\tinet6 fe80::1c8f:5a3e:9b2d:4f11%en0 prefixlen 64 secured scopeid 0x6\n"
    "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tinet6 2001:db8:4a1:7c00:1051:aa2b:3c4d:5e6f prefixlen 64 autoconf secured\n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: autoselect\n"
    "\tstatus: active\n";

// What `pfctl -E` prints on a machine without ALTQ; the token line goes to standard error.
constexpr char kPfctlEnable[] =
    "No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\n";
constexpr char kPfctlToken[] = "Token : 11529215046068469761\n";

TEST(PfFirewallTest, LocalNetworksFromIfconfig) {
  EXPECT_THAT(networksFromIfconfig(kIfconfigEn0),
              ElementsAre("fe80::/64", "192.168.1.0/24", "2001:db8:4a1:7c00::/64"));
  EXPECT_THAT(networksFromIfconfig("\tinet 10.1.2.3 netmask 0xfffffg00 broadcast x\n"),
              ElementsAre());
  EXPECT_EQ(pfToken(std::string(kPfctlEnable) + kPfctlToken), "11529215046068469761");
  EXPECT_EQ(pfToken(kPfctlEnable), "");
}

TEST(PfFirewallTest, RulesKeepTrafficInTheTunnelAndTheLANOnlyWhenAllowed) {
  FirewallConfig c{"utun4", {"203.0.113.7", "198.51.100.9"}, "en0", true};
  const std::vector<std::string> lan = {"192.168.1.0/24", "fe80::/64"};
  EXPECT_EQ(
      pfRules(c, lan, PfDirect{"/var/db/qv/killswitch.direct", {"192.168.1.1"}}),
      "table <direct> persist file \"/var/db/qv/killswitch.direct\"\n"
      "table <direct_dns> persist { 192.168.1.1 }\n"
      "pass out quick on lo0 all\n"
      "pass out quick on utun4 all\n"
      "pass out quick inet proto tcp from any to { 203.0.113.7, 198.51.100.9 }\n"
      // The network's resolver for the bypassed names, the one DNS beside the tunnel.
      "pass out quick on en0 inet proto { tcp, udp } from any to <direct_dns> port 53 user root\n"
      "block drop out quick proto { tcp, udp } from any to any port 53\n"
      // The engine's direct flows: root's sockets, on the physical interface, to <direct>.
      "pass out quick on en0 inet proto { tcp, udp } from any to <direct> user root\n"
      "pass out quick inet proto udp from any port 68 to any port 67\n"
      "pass out quick inet6 proto udp from any to ff02::1:2 port 547\n"
      "pass out quick inet6 proto icmp6 all icmp6-type { routersol, neighbrsol, neighbradv }\n"
      "pass out quick inet from any to { 192.168.1.0/24, 224.0.0.0/4, 255.255.255.255 }\n"
      "pass out quick inet6 from any to { fe80::/64, fe80::/10, ff00::/8 }\n"
      "block drop out quick all\n");
  c.allowLAN = false;
  std::string closed = pfRules(c, lan);
  EXPECT_THAT(closed, Not(HasSubstr("192.168.1.0/24")));
  EXPECT_THAT(closed, Not(HasSubstr("fe80::/10")));
  EXPECT_THAT(closed, HasSubstr("block drop out quick all\n"));
  // Without a resolver no DNS leaves beside the tunnel; <direct> starts empty and is added to.
  EXPECT_THAT(closed, Not(HasSubstr("direct_dns")));
  EXPECT_THAT(closed, HasSubstr("table <direct> persist\n"));
}

// Without the kill switch only IPv6 and DNS are held back, on the physical interface, and with a
// refusal the app sees at once.
TEST(PfFirewallTest, GuardRulesRefuseDNSAndIPv6BesideTheTunnel) {
  FirewallConfig c{"utun4", {"203.0.113.7", "198.51.100.9"}, "en0", false, false};
  EXPECT_EQ(pfGuardRules(c, {"192.168.1.0/24", "2001:db8:4a1:7c00::/64", "fe80::/64"}),
            "table <server> const { 203.0.113.7, 198.51.100.9 }\n"
            "table <local6> const { fe80::/10, ff00::/8, 2001:db8:4a1:7c00::/64, fe80::/64 }\n"
            "block return out quick on en0 proto { tcp, udp } from any to ! <server> port 53\n"
            "block return out quick on en0 inet6 from any to ! <local6>\n");
  // The engine's queries for bypassed names to the network's resolver pass ahead of the guard.
  EXPECT_EQ(pfGuardRules(c, {}, {"192.168.1.1"}),
            "table <server> const { 203.0.113.7, 198.51.100.9 }\n"
            "table <local6> const { fe80::/10, ff00::/8 }\n"
            "table <direct_dns> persist { 192.168.1.1 }\n"
            "pass out quick on en0 inet proto { tcp, udp } from any to <direct_dns> port 53 "
            "user root\n"
            "block return out quick on en0 proto { tcp, udp } from any to ! <server> port 53\n"
            "block return out quick on en0 inet6 from any to ! <local6>\n");
}

// A fake pfctl that records its calls and keeps a copy of the rule file it is given, since the
// helper removes that file once it is loaded.
class PfctlFake {
 public:
  explicit PfctlFake(testsupport::FakeTools& tools) : dir_(tools.bin().parent_path()) {
    tools.add("ifconfig", testsupport::FakeReply{kIfconfigEn0, "", 0, {}, ""});
    std::ofstream s(tools.bin() / "pfctl");
    s << "#!/bin/sh\n"
      << "echo \"$*\" >> '" << (dir_ / "pfctl.calls").string() << "'\n"
      << "if [ \"$1 $2 $3\" = \"-a " << kPfAnchor << " -f\" ]; then cp \"$4\" '"
      << (dir_ / "pfctl.rules").string() << "'; rm -f '" << (dir_ / "pfctl.table").string()
      << "'; t=\"$(dirname \"$4\")/killswitch.direct\"; if [ -e \"$t\" ]; then cp \"$t\" '"
      << (dir_ / "pfctl.table").string() << "'; fi; fi\n"
      << "if [ \"$1\" = -E ]; then printf '" << kPfctlEnable << "'; printf '" << kPfctlToken
      << "' >&2; fi\n";
    s.close();
    fs::permissions(tools.bin() / "pfctl", fs::perms::owner_all);
  }
  std::vector<std::string> calls() const { return lines(dir_ / "pfctl.calls"); }
  std::string rules() const { return read(dir_ / "pfctl.rules"); }
  // The <direct> table file the last load named, as it was then; empty when there was none.
  std::string table() const { return read(dir_ / "pfctl.table"); }
  void clearCalls() { fs::remove(dir_ / "pfctl.calls"); }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST(PfFirewallTest, ApplyLoadsTheAnchorEnablesPfOnceAndRemoveReleasesIt) {
  testsupport::FakeTools tools;
  PfctlFake pfctl(tools);
  fs::path state = tools.bin().parent_path() / "state";
  PfFirewall fw([](std::string_view) {}, state.string());
  FirewallConfig c{"utun4", {"203.0.113.7"}, "en0", true};

  ASSERT_OK(fw.apply(c));
  ASSERT_OK(fw.apply(c));  // a second load replaces the rules, pf is not enabled again
  EXPECT_THAT(pfctl.rules(), HasSubstr("{ 192.168.1.0/24, 224.0.0.0/4, 255.255.255.255 }"));
  EXPECT_FALSE(fs::exists(state / "killswitch.pf.conf"));  // the rule file is not left behind
  fw.remove();
  fw.remove();  // nothing more to release
  const std::string file = (state / "killswitch.pf.conf").string();
  EXPECT_THAT(pfctl.calls(),
              ElementsAre("-a com.apple/quorvantis -f " + file, "-E",
                          "-a com.apple/quorvantis -f " + file, "-a com.apple/quorvantis -F all",
                          "-X 11529215046068469761", "-a com.apple/quorvantis -F all"));
  EXPECT_THAT(tools.callLines("ifconfig"), ElementsAre("en0", "en0"));
}

// The guards take the same anchor and the same reference on pf as the kill switch; they read the
// local networks whatever the LAN setting, since only the kill switch closes the LAN.
TEST(PfFirewallTest, GuardsAloneLoadIntoTheAnchor) {
  testsupport::FakeTools tools;
  PfctlFake pfctl(tools);
  fs::path state = tools.bin().parent_path() / "state";
  PfFirewall fw([](std::string_view) {}, state.string());
  ASSERT_TRUE(fw.guardsLeaks());
  ASSERT_OK(fw.apply(FirewallConfig{"utun4", {"203.0.113.7"}, "en0", false, false}));
  EXPECT_EQ(pfctl.rules(), pfGuardRules(FirewallConfig{"utun4", {"203.0.113.7"}, "en0"},
                                        networksFromIfconfig(kIfconfigEn0)));
  EXPECT_THAT(pfctl.rules(), HasSubstr("2001:db8:4a1:7c00::/64"));
  EXPECT_EQ(fw.reference(), "11529215046068469761");
  EXPECT_THAT(tools.callLines("ifconfig"), ElementsAre("en0"));
}

// A helper that died holding pf's reference left it in its journal; the next one takes it over
// and releases it, and takes nothing that could not have come from pfctl.
TEST(PfFirewallTest, AnAdoptedReferenceIsReleased) {
  struct Case {
    const char* name;
    std::string ref;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a token",
       "11529215046068469761",
       {"-a com.apple/quorvantis -F all", "-X 11529215046068469761"}},
      {"none", "", {"-a com.apple/quorvantis -F all"}},
      {"not a number", "-d", {"-a com.apple/quorvantis -F all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeTools tools;
    PfctlFake pfctl(tools);
    std::vector<std::string> log;
    PfFirewall fw([&](std::string_view l) { log.emplace_back(l); },
                  (tools.bin().parent_path() / "state").string());
    fw.adoptReference(c.ref);
    fw.remove();
    EXPECT_EQ(pfctl.calls(), c.calls);
    EXPECT_EQ(fw.reference(), "");
  }
}

// What the engine's direct flows may reach follows the session: the rules' networks and the
// resolvers at each load, the addresses added between loads kept by the next one (a move to
// another network), dropped by a rule change that narrows "direct", all gone at disconnect.
TEST(PfFirewallTest, DirectDestinationsFollowTheSession) {
  testsupport::FakeTools tools;
  PfctlFake pfctl(tools);
  fs::path state = tools.bin().parent_path() / "state";
  PfFirewall fw([](std::string_view) {}, state.string());
  const std::string anchorLoad =
      "-a com.apple/quorvantis -f " + (state / "killswitch.pf.conf").string();
  session::Bypass rules;
  rules.domains = {"ru"};
  rules.networks = {"77.88.0.0/18"};
  rules.tunnelNetworks = {"77.88.8.0/24"};
  ASSERT_OK(fw.setBypass(rules));
  auto gate = fw.directGate();
  ASSERT_NE(gate, nullptr);
  auto open = [&](const char* address) {
    std::promise<std::string> answer;
    gate->Open(*base::ipv4Value(address), 443, [&](base::Status st) {
      answer.set_value(st.ok() ? "ok" : st.error().message());
    });
    auto f = answer.get_future();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : "none";
  };

  FirewallConfig c{"utun4", {"203.0.113.7"}, "en0", false};
  ASSERT_OK(fw.apply(c));
  EXPECT_THAT(pfctl.rules(), HasSubstr("table <direct> persist file \"" +
                                           (state / "killswitch.direct").string() + "\"\n"));
  EXPECT_THAT(pfctl.rules(), Not(HasSubstr("direct_dns")));
  EXPECT_EQ(pfctl.table(), "77.88.0.0/18\n!77.88.8.0/24\n");
  EXPECT_FALSE(fs::exists(state / "killswitch.direct"));  // not left behind

  // The resolver comes with the DNS override, after the first load; the next one carries it.
  fw.setNetworkResolvers({"192.168.1.1"});
  EXPECT_EQ(open("77.88.1.1"), "ok");       // inside the loaded network: no call
  EXPECT_EQ(open("93.184.216.34"), "ok");   // learned: added before its dial
  ASSERT_OK(fw.apply(c));
  EXPECT_THAT(pfctl.rules(), HasSubstr("table <direct_dns> persist { 192.168.1.1 }\n"));
  EXPECT_EQ(pfctl.table(), "77.88.0.0/18\n!77.88.8.0/24\n93.184.216.34\n");

  // Without a name sent direct, no query goes to the network's resolver either.
  rules.domains.clear();
  ASSERT_OK(fw.setBypass(rules));
  ASSERT_OK(fw.apply(c));
  EXPECT_EQ(pfctl.table(), "77.88.0.0/18\n!77.88.8.0/24\n");
  EXPECT_THAT(pfctl.rules(), Not(HasSubstr("direct_dns")));

  fw.remove();
  EXPECT_EQ(open("93.184.216.34"), "ok");  // nothing loaded: nothing to open
  EXPECT_THAT(pfctl.calls(),
              ElementsAre(anchorLoad, "-E",
                          "-a com.apple/quorvantis -t direct -T add 93.184.216.34", anchorLoad,
                          anchorLoad, "-a com.apple/quorvantis -F all", "-X 11529215046068469761"));
  // A new session starts from its own rules alone, and with the guards only DNS is let through.
  pfctl.clearCalls();
  ASSERT_OK(fw.apply(FirewallConfig{"utun4", {"203.0.113.7"}, "en0", false, false}));
  EXPECT_THAT(pfctl.rules(), Not(HasSubstr("<direct>")));
  EXPECT_EQ(pfctl.table(), "");
  session::Bypass names;
  names.domains = {"ru"};
  ASSERT_OK(fw.setBypass(names));
  fw.setNetworkResolvers({"192.168.1.1"});
  ASSERT_OK(fw.apply(FirewallConfig{"utun4", {"203.0.113.7"}, "en0", false, false}));
  EXPECT_THAT(pfctl.rules(), HasSubstr("to <direct_dns> port 53 user root\n"));
  EXPECT_EQ(open("93.184.216.34"), "ok");
  EXPECT_THAT(pfctl.calls(), ElementsAre(anchorLoad, "-E", anchorLoad));
}

TEST(PfFirewallTest, AFailedLoadIsAnErrorWithPfctlsText) {
  testsupport::FakeTools tools;
  tools.add("ifconfig", testsupport::FakeReply{kIfconfigEn0, "", 0, {}, ""});
  tools.add("pfctl", testsupport::FakeReply{"", "pfctl: Syntax error in config file\n", 1, {}, ""});
  PfFirewall fw([](std::string_view) {}, (tools.bin().parent_path() / "state").string());
  base::Status st = fw.apply(FirewallConfig{"utun4", {"203.0.113.7"}, "en0", false});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "pfctl: exit status 1 (pfctl: Syntax error in config file\n)");
  // The LAN is not read when it stays closed; pf is not enabled for rules that did not load.
  EXPECT_THAT(tools.callLines("ifconfig"), ElementsAre());
  EXPECT_EQ(tools.callLines("pfctl").size(), 1u);
}

}  // namespace
}  // namespace tunnel
