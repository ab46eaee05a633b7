#include "tunnel/hostnet/net_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_tools.h"
#include "status_assertions.h"
#include "testdata/darwin_samples.h"
#include "tunnel/hostnet/tool_output.h"

namespace tunnel {
namespace {

using testsupport::FakeReply;
using testsupport::FakeTools;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::says;

// Collects what the code under test logs. The logger holds a pointer to this object, so it has to
// be declared before the network that uses it and must not be copied or moved afterwards.
struct LogLines {
  std::vector<std::string> lines;
  base::Logger logger() {
    // The view may not outlive the call, so emplace_back stores a string of its own.
    return [this](std::string_view t) { lines.emplace_back(t); };
  }
};

// Two DNS servers and two server addresses, so the tests see the order of work inside the
// per-server loop and can make the second one fail after the first has succeeded. The initializers
// are positional: they follow the field order of NetConfig, and a field inserted there shifts the
// values here.
NetConfig twoServerConfig() {
  return NetConfig{"utun4",
                   kTunIP,
                   kTunPeer,
                   kTunMask,
                   1280,
                   {"1.1.1.1", "8.8.8.8"},
                   {"203.0.113.7", "198.51.100.9"},
                   "192.168.1.1",
                   "en0"};
}

// One reply for each of the two tools the gateway lookup may ask. An empty error means the lookup
// has to succeed, possibly with an empty gateway. netstatUsed says whether the routing table had
// to be read as a fallback.
struct GatewayCase {
  const char* name;
  FakeReply routeGet;
  FakeReply netstat;
  std::string gateway, ifName, error;
  bool netstatUsed;
};

// The lookup asks for the default route first and reads the whole table when that answer is a
// utun, lacks a gateway or fails. An interface without a gateway still counts as success, as the
// offline table case with en0 shows. The error is left for when neither source names a physical
// interface.
TEST(DarwinNetworkTest, DefaultGateway) {
  const GatewayCase cases[] = {
      {"route query answers", says(samples::kRouteGetEn0), says(samples::kNetstatPlain),
       "192.168.1.1", "en0", "", false},
      {"utun default: en line beats earlier lines", says(samples::kRouteGetUtun3),
       says(samples::kNetstatOtherVPN), "192.168.1.1", "en0", "", true},
      {"utun default, no en line: first IPv4 gateway, link# skipped", says(samples::kRouteGetUtun3),
       says(samples::kNetstatNoEn), "172.20.10.1", "bridge100", "", true},
      {"route query fails", says("", "route: writing to routing socket: not in table\n", 1),
       says(samples::kNetstatPlain), "192.168.1.1", "en0", "", true},
      {"no gateway line", says(samples::kRouteGetNoGateway), says(samples::kNetstatPlain),
       "192.168.1.1", "en0", "", true},
      // A point-to-point default route: no gateway anywhere, only the interface.
      {"no gateway line, none in the table", says(samples::kRouteGetNoGateway),
       says(samples::kNetstatOffline), "", "en0", "", true},
      {"nothing usable", says(samples::kRouteGetUtun3), says(samples::kNetstatOffline), "", "",
       "no physical default gateway found (another VPN active?)", true},
      {"both tools fail", says("", "", 1), says("", "", 1), "", "",
       "no physical default gateway found (another VPN active?)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case keep the call counts below from adding up across cases.
    FakeTools tools;
    tools.add("route", c.routeGet);
    tools.add("netstat", c.netstat);
    LogLines log;
    DarwinNetwork net(log.logger());
    auto gw = net.defaultGateway();
    if (c.error.empty()) {
      ASSERT_OK(gw);
      EXPECT_EQ(gw->gateway, c.gateway);
      EXPECT_EQ(gw->ifName, c.ifName);
    } else {
      ASSERT_FALSE(gw.ok());
      EXPECT_EQ(gw.error().message(), c.error);
    }
    EXPECT_THAT(tools.callLines("route"), ElementsAre("-n get default"));
    // When the first query already gives a physical gateway, the table must not be read at all;
    // otherwise it is read once.
    EXPECT_EQ(tools.callLines("netstat").size(), c.netstatUsed ? 1u : 0u);
    if (c.netstatUsed) {
      EXPECT_EQ(tools.callLines("netstat")[0], "-rn -f inet");
    }
  }
}

// The rule under test: a utun counts as another VPN when it carries the default route or a
// half-default one (0/1 or 128.0/1). A utun that only routes its own network, such as 10.8.0/24,
// does not, and neither does a half-default route on en0.
TEST(DarwinNetworkTest, OtherVPNFromNetstat) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // Current column layout, without Refs and Use. The case with those two extra columns brings its
  // own header line, because the interface then stands further to the right.
  const std::string header =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags           Netif "
      "Expire\n";
  // The last word of a line is not a reliable interface name, since Expire may follow it. In the
  // line "128.0/1 link#17 UCSg utun2 !" the result has to be utun2, and with 1187 at the end it
  // has to be utun0. Lines with too few columns give nothing instead of a wrong name.
  const Case cases[] = {
      {"default route on a utun", samples::kNetstatOtherVPN, "utun5"},
      {"two half-default routes on a utun", samples::kNetstatOtherVPNHalves, "utun3"},
      {"no VPN", samples::kNetstatPlain, ""},
      {"offline", samples::kNetstatOffline, ""},
      {"a utun that only holds its own network",
       header + "default            192.168.1.1        UGScg             en0       \n"
                "10.8.0/24          link#17            UCS             utun5       \n",
       ""},
      {"half-default route on a physical interface",
       header + "0/1                192.168.1.1        UGSc              en0       \n", ""},
      {"the Expire column after the interface",
       header + "128.0/1            link#17            UCSg            utun2      !\n", "utun2"},
      {"the older layout with Refs and Use",
       "Destination        Gateway            Flags        Refs      Use   Netif Expire\n"
       "default            link#12            UCS             1        0   utun1\n",
       "utun1"},
      {"a seconds count in the Expire column",
       header + "default            link#9             UCSg            utun0   1187\n", "utun0"},
      {"a line too short to be a route", "default utun4\n", ""},
      {"the interface column missing", header + "default            link#9             UCSg\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(otherVPNFromNetstat(c.output), c.want);
  }
  // The physical default route is read with the same columns: an Expire count is no interface.
  Gateway g = physicalDefaultFromNetstat(
      header + "default            192.168.1.1        UGScg             en0    600\n");
  // The row ends in "en0 600", so taking the last column would have returned 600 as the interface.
  EXPECT_EQ(g.gateway, "192.168.1.1");
  EXPECT_EQ(g.ifName, "en0");
}

TEST(DarwinNetworkTest, DetectOtherVPNAndItsMessage) {
  FakeTools tools;
  LogLines log;
  DarwinNetwork net(log.logger());

  // The replies may be registered after the network object exists, because a tool is looked up
  // when it is run.
  tools.add("netstat", says(samples::kNetstatOtherVPN));
  EXPECT_EQ(net.detectOtherVPN(), "utun5");
  EXPECT_THAT(tools.callLines("netstat"), ElementsAre("-rn -f inet"));
  // The same table as before, now with exit status 1: output of a failed netstat is not used, so
  // no VPN is reported.
  tools.add("netstat", says(samples::kNetstatOtherVPN, "", 1));
  EXPECT_EQ(net.detectOtherVPN(), "");

  // The message is compared word for word. It is text shown to the user, and it names the
  // interface that was found.
  EXPECT_EQ(takeOverOtherVPN("utun5").message(),
            "обнаружен другой активный VPN (utun5). Откройте его приложение и нажмите "
            "«Отключить», затем нажмите «Повторить». Два VPN одновременно работать не могут");
}

// Checks the full bring-up sequence and then its undoing on the same object. The order matters:
// server host routes are in place before the half-default routes, or the tunnel's own packets to
// the server would be routed into the tunnel.
TEST(DarwinNetworkTest, ApplyRunsEveryCommandInOrderAndRevertUndoesIt) {
  FakeTools tools;
  tools.add("ifconfig");
  tools.add("route");
  tools.add("networksetup");
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  // Rules match on leading arguments, so this one also answers "-getdnsservers Wi-Fi". These two
  // addresses are what the revert has to write back.
  tools.on("networksetup", {"-getdnsservers"}, says("192.168.1.1\n9.9.9.9\n"));
  LogLines log;
  DarwinNetwork net(log.logger());

  // Twelve commands: one ifconfig, a delete and an add for each of two servers, the same pair for
  // each of two half-default routes, then three networksetup calls. The delete clears an equal
  // route from an earlier session, which would make the add fail. The two /1 routes win over the
  // existing default route by being more specific, so that one need not be removed.
  ASSERT_OK(net.applyNetwork(twoServerConfig()));
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("ifconfig utun4 inet 10.66.66.2 10.66.66.1 mtu 1280 up",
                          "route -n delete -host 203.0.113.7 192.168.1.1",
                          "route -n add -host 203.0.113.7 192.168.1.1",
                          "route -n delete -host 198.51.100.9 192.168.1.1",
                          "route -n add -host 198.51.100.9 192.168.1.1",
                          "route -n delete -net 0.0.0.0/1 -interface utun4",
                          "route -n add -net 0.0.0.0/1 -interface utun4",
                          "route -n delete -net 128.0.0.0/1 -interface utun4",
                          "route -n add -net 128.0.0.0/1 -interface utun4",
                          "networksetup -listnetworkserviceorder",
                          "networksetup -getdnsservers Wi-Fi",
                          "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8"));
  // One log line per command.
  EXPECT_EQ(log.lines.size(), 12u);
  // Matched by pattern because the text in parentheses differs from run to run.
  EXPECT_THAT(log.lines[0], ::testing::MatchesRegex(
                                "net: ifconfig utun4 inet 10.66.66.2 10.66.66.1 mtu 1280 up "
                                "-> err=<nil> \\(.*\\)"));

  tools.clearCalls();
  // The half-default routes go before the server routes, so there is no moment when traffic to the
  // server is sent into the tunnel. The DNS servers are put back from what was saved during the
  // apply, not from the config passed in.
  net.revertNetwork(twoServerConfig());
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("route -n delete -net 0.0.0.0/1 -interface utun4",
                          "route -n delete -net 128.0.0.0/1 -interface utun4",
                          "route -n delete -host 203.0.113.7 192.168.1.1",
                          "route -n delete -host 198.51.100.9 192.168.1.1",
                          "networksetup -setdnsservers Wi-Fi 192.168.1.1 9.9.9.9"));

  // The table is empty afterwards: a second revert touches no DNS.
  tools.clearCalls();
  // Route deletes do not depend on saved state, so the same four run again. That makes a repeated
  // revert harmless for routes while DNS is left alone.
  net.revertNetwork(twoServerConfig());
  EXPECT_THAT(tools.callLines("networksetup"), IsEmpty());
  EXPECT_EQ(tools.callLines("route").size(), 4u);
}

// A failing step ends the bring-up at once and its error carries the step, the exit status and the
// tool's output. No cleanup commands follow, as the exact command count shows; undoing the
// finished steps is left to a separate revertNetwork call.
TEST(DarwinNetworkTest, ApplyStopsAtTheFirstFailureWithItsText) {
  struct Case {
    const char* name;
    std::vector<std::string> failingPrefix;
    const char* tool;
    std::string output;
    std::string error;
    size_t commands;  // commands run in all, the failing one included
  };
  // The counts follow from the sequence. The second server's add is number 5: ifconfig, delete and
  // add for the first server, delete and add for the second. The second half-default add is number
  // 9, four route commands later.
  const Case cases[] = {
      {"ifconfig", {"utun4"}, "ifconfig", "ifconfig: ioctl (SIOCAIFADDR): File exists\n",
       "ifconfig: exit status 1 (ifconfig: ioctl (SIOCAIFADDR): File exists\n)", 1},
      {"second pin", {"-n", "add", "-host", "198.51.100.9"}, "route",
       "route: writing to routing socket: File exists\nadd host 198.51.100.9: gateway "
       "192.168.1.1: File exists\n",
       "pin server route 198.51.100.9: exit status 1 (route: writing to routing socket: File "
       "exists\nadd host 198.51.100.9: gateway 192.168.1.1: File exists\n)",
       5},
      {"second half-default", {"-n", "add", "-net", "128.0.0.0/1"}, "route",
       "add net 128.0.0.0: gateway utun4: Network is unreachable\n",
       "default route 128.0.0.0/1: exit status 1 (add net 128.0.0.0: gateway utun4: Network is "
       "unreachable\n)",
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ifconfig");
    tools.add("route");
    tools.add("networksetup");
    // The prefix includes "add" and the address, so the delete of the same route, run just before,
    // still succeeds.
    tools.on(c.tool, c.failingPrefix, says("", c.output, 1));
    LogLines log;
    DarwinNetwork net(log.logger());
    auto st = net.applyNetwork(twoServerConfig());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tools.allCallLines().size(), c.commands);
    // DNS is overridden after the routes, so a failure in any of these steps leaves the service's
    // servers untouched.
    EXPECT_THAT(tools.callLines("networksetup"), IsEmpty());
  }
}

// Maps a device name to its service name by reading the listing. The service name has to come back
// whole, including spaces and slashes as in "USB 10/100/1000 LAN", because it is passed on to
// networksetup as one argument.
TEST(DarwinNetworkTest, PrimaryServiceFollowsTheListing) {
  FakeTools tools;
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  LogLines log;
  DarwinNetwork net(log.logger());
  const std::pair<const char*, const char*> found[] = {
      {"en0", "Wi-Fi"},
      {"en10", "USB 10/100/1000 LAN"},
      {"bridge0", "Thunderbolt Bridge"},
      {"en8", "iPhone USB"},  // disabled services are listed too
  };
  for (const auto& [ifName, service] : found) {
    auto got = net.primaryService(ifName);
    ASSERT_OK(got) << ifName;
    EXPECT_EQ(*got, service);
  }
  // "Device: en10)" is not en1.
  EXPECT_EQ(net.primaryService("en1").error().message(), "no network service for \"en1\"");
  // The plain reply registered here replaces the listing rule from the top of the test, so the
  // lookup that just worked for en0 now fails and reports the tool's output.
  tools.add("networksetup", says("", "** Error: no access\n", 1));
  EXPECT_EQ(net.primaryService("en0").error().message(),
            "network services: networksetup: exit status 1 (** Error: no access\n)");
}

// The restore has two forms. Saved addresses are passed back in their original order. A service
// that had none gets the word Empty, which networksetup takes as the request to clear manual
// servers and return to those from DHCP.
TEST(DarwinNetworkTest, DNSSavedAndRestored) {
  struct Case {
    const char* name;
    FakeReply current;
    std::string restore;
  };
  const Case cases[] = {
      {"no manual servers", says(samples::kNoDNSServers), "-setdnsservers Wi-Fi Empty"},
      {"two manual servers", says("192.168.1.1\n9.9.9.9\n"),
       "-setdnsservers Wi-Fi 192.168.1.1 9.9.9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
    tools.on("networksetup", {"-getdnsservers"}, c.current);
    tools.on("networksetup", {"-setdnsservers"}, says("", "", 0));
    LogLines log;
    DarwinNetwork net(log.logger());
    // The service is looked up, its present servers are read, and only then are the new ones set.
    // Reading after setting would save the tunnel's servers as the originals.
    ASSERT_OK(net.applyDNS({"10.0.0.53"}, "en0"));
    EXPECT_THAT(tools.callLines("networksetup"),
                ElementsAre("-listnetworkserviceorder", "-getdnsservers Wi-Fi",
                            "-setdnsservers Wi-Fi 10.0.0.53"));
    tools.clearCalls();
    net.restoreDNS();
    EXPECT_THAT(tools.callLines("networksetup"), ElementsAre(c.restore));
  }
}

// Without a service to override, the system's resolver would keep asking the local network's
// servers: the override fails, and nothing is left to restore.
TEST(DarwinNetworkTest, DNSOverrideFailsForAnUnlistedInterface) {
  FakeTools tools;
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  tools.add("networksetup");
  LogLines log;
  DarwinNetwork net(log.logger());
  auto st = net.applyDNS({"1.1.1.1"}, "en3");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "dns override: no network service for \"en3\"");
  // The attempt ends at the lookup: without a service name there is nothing to read and nothing to
  // set.
  EXPECT_THAT(tools.callLines("networksetup"), ElementsAre("-listnetworkserviceorder"));
  tools.clearCalls();
  net.restoreDNS();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
}

// Servers that cannot be read could not be put back afterwards: the override fails before it
// changes anything, and nothing is restored over the user's own servers.
TEST(DarwinNetworkTest, DNSOverrideFailsWhenTheCurrentServersCannotBeRead) {
  FakeTools tools;
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  tools.on("networksetup", {"-getdnsservers"},
           says("", "** Error: The parameters were not valid.\n", 4));
  tools.on("networksetup", {"-setdnsservers"}, says("", "", 0));
  LogLines log;
  DarwinNetwork net(log.logger());
  auto st = net.applyDNS({"10.0.0.53"}, "en0");
  ASSERT_FALSE(st.ok());
  // Compared by prefix, since the tool's own text follows. The error names the service as well as
  // the exit status.
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("dns override: servers of \"Wi-Fi\": networksetup: exit status 4"));
  EXPECT_THAT(tools.callLines("networksetup"),
              ElementsAre("-listnetworkserviceorder", "-getdnsservers Wi-Fi"));
  tools.clearCalls();
  // No command at all shows that the failed read left no entry behind. An entry with an empty list
  // would have sent Empty and wiped servers the user had set by hand.
  net.restoreDNS();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
}

// A failed override is an error (the session must not run with DNS going to the LAN resolver),
// and what was saved is still restored by the rollback.
TEST(DarwinNetworkTest, SettingFailureFailsAndStillLeavesAnEntryToRestore) {
  FakeTools tools;
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  tools.on("networksetup", {"-getdnsservers"}, says(samples::kNoDNSServers));
  tools.on("networksetup", {"-setdnsservers"}, says("", "** Error: failed\n", 4));
  LogLines log;
  DarwinNetwork net(log.logger());
  // The original state is recorded before the set command runs, which is why a failure here still
  // leaves something to restore.
  auto st = net.applyDNS({"1.1.1.1", "8.8.8.8"}, "en0");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("dns override: networksetup: exit status 4 (** Error: failed"));
  tools.clearCalls();
  net.restoreDNS();
  EXPECT_THAT(tools.callLines("networksetup"), ElementsAre("-setdnsservers Wi-Fi Empty"));
  // Removed even though the restore command failed.
  tools.clearCalls();
  // The entry is dropped when the restore is attempted, whatever its outcome, so a second call
  // does not run the command again.
  net.restoreDNS();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
}

// Tests the two parsers behind savedResolvers on sample text alone, without a network object or
// fake tools.
TEST(DarwinNetworkTest, ResolversFromScutilAndIpconfig) {
  // en0's own resolvers in both sections, once each, IPv4 only; a resolver for one domain only
  // (another VPN's, the multicast ones) and another interface's are not en0's.
  EXPECT_THAT(resolversFromScutilDNS(samples::kScutilDNS, "en0"),
              ElementsAre("192.168.1.1", "192.168.1.2"));
  EXPECT_THAT(resolversFromScutilDNS(samples::kScutilDNS, "en10"), ElementsAre("10.0.5.1"));
  EXPECT_THAT(resolversFromScutilDNS(samples::kScutilDNS, "utun3"), IsEmpty());
  // As with the service listing, en1 must not match the lines of en10, which has a resolver in the
  // same sample.
  EXPECT_THAT(resolversFromScutilDNS(samples::kScutilDNS, "en1"), IsEmpty());
  EXPECT_THAT(resolversFromScutilDNS("No DNS configuration available\n", "en0"), IsEmpty());
  // A resolver block without its interface line belongs to no interface.
  EXPECT_THAT(resolversFromScutilDNS("resolver #1\n  nameserver[0] : 192.168.1.1\n", "en0"),
              IsEmpty());

  struct Case {
    const char* output;
    const char* want;
  };
  // The lease answer counts when it is a single usable IPv4 address. Loopback, the unspecified
  // address, IPv6 and two addresses on one line all give an empty string.
  const Case cases[] = {
      {samples::kIpconfigDNS, "192.168.7.1"}, {"", ""},       {"127.0.0.1\n", ""},
      {"0.0.0.0\n", ""},                      {"fe80::1\n", ""}, {"192.168.7.1 10.0.0.1\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolverFromIpconfig(c.output), c.want) << c.output;
}

// The network's own resolvers for the names the bypass rules send direct: the servers set by
// hand, else what the system uses for the interface, else the DHCP lease's; each tool bounded,
// and none known is an empty list with one line that says so.
TEST(DarwinNetworkTest, TheNetworksOwnResolvers) {
  // Sleeps far longer than the 200 ms limit given to the network below, so the tool is killed by
  // the limit and the test does not wait 30 seconds.
  FakeReply hangs;
  hangs.sleep = std::chrono::seconds(30);
  // calls lists the expected scutil runs followed by the ipconfig runs. An empty log means that no
  // particular line is looked for, not that nothing was logged.
  struct Case {
    const char* name;
    std::string saved;
    bool overridden;  // the override is in place (a move while connected)
    FakeReply scutil, ipconfig;
    std::string physIf;
    std::vector<std::string> want;
    std::vector<std::string> calls;
    std::string log;  // a line the lookup logs
  };
  const Case cases[] = {
      {"set by hand", R"({"Wi-Fi":["192.168.1.1","127.0.0.1","9.9.9.9","fe80::1"]})", false,
       says(samples::kScutilDNS), says(samples::kIpconfigDNS), "en0",
       {"192.168.1.1", "9.9.9.9"}, {}, ""},
      {"from the network, read before the override", R"({"Wi-Fi":[]})", false,
       says(samples::kScutilDNS), says(samples::kIpconfigDNS), "en0",
       {"192.168.1.1", "192.168.1.2"}, {"scutil --dns"},
       "net: the network's own resolvers on en0: [192.168.1.1 192.168.1.2] (scutil --dns)"},
      {"after a move, the override in place", R"({"Wi-Fi":[]})", true,
       says(samples::kScutilDNSOverridden), says(samples::kIpconfigDNS), "en0", {"192.168.7.1"},
       {"scutil --dns", "ipconfig getoption en0 domain_name_server"},
       "net: the network's own resolver on en0: 192.168.7.1 (its DHCP lease)"},
      {"scutil fails", R"({"Wi-Fi":[]})", false, says("", "scutil: error\n", 1),
       says(samples::kIpconfigDNS), "en0", {"192.168.7.1"},
       {"scutil --dns", "ipconfig getoption en0 domain_name_server"}, ""},
      {"neither knows", R"({"Wi-Fi":[]})", true, says(samples::kScutilDNSOverridden),
       says("", "", 1), "en0", {}, {"scutil --dns", "ipconfig getoption en0 domain_name_server"},
       "net: the network's own resolver on en0 is not known (scutil --dns names none for en0; "
       "ipconfig: exit status 1 ()) — bypassed names are answered through the tunnel"},
      {"both hang", "", false, hangs, hangs, "en0", {},
       {"scutil --dns", "ipconfig getoption en0 domain_name_server"},
       "net: the network's own resolver on en0 is not known (scutil --dns: killed after 200ms: "
       "signal: killed (); ipconfig: killed after 200ms: signal: killed ()) — bypassed names are "
       "answered through the tunnel"},
      {"no physical interface", "", false, says(samples::kScutilDNS),
       says(samples::kIpconfigDNS), "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("networksetup");
    tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
    tools.on("networksetup", {"-getdnsservers"}, says(samples::kNoDNSServers));
    tools.add("scutil", c.scutil);
    tools.add("ipconfig", c.ipconfig);
    LogLines log;
    DarwinNetwork net(log.logger(), {}, std::chrono::milliseconds(200));
    if (c.overridden) {
      ASSERT_OK(net.applyDNS({"1.1.1.1", "8.8.8.8"}, "en0"));
    }
    EXPECT_EQ(net.savedResolvers(c.saved, c.physIf), c.want);
    // Calls are recorded per tool, so the tool name is put back and the two lists are joined for
    // one comparison.
    std::vector<std::string> calls = tools.callLines("scutil");
    for (auto& l : calls) l = "scutil " + l;
    for (const auto& l : tools.callLines("ipconfig")) calls.push_back("ipconfig " + l);
    EXPECT_EQ(calls, c.calls);
    if (!c.log.empty()) {
      // Looked for among all lines, because the tool runs and the override log lines of their own.
      EXPECT_THAT(log.lines, ::testing::Contains(c.log));
    }
  }
}

}  // namespace
}  // namespace tunnel
