/*
 * Runs the Linux network code against fake ip and resolvectl tools and a resolver file in a
 * temporary directory, so the machine's own routes and DNS stay as they are. A test registers tool
 * replies, calls LinuxNetwork, then compares the recorded command lines, the error text and the
 * bytes of the resolver file. DNS state passes between calls in two ways: inside one object from
 * override to restore, and as the text given to the save hook, which a second object can load as a
 * restarted process would. The fixture owns the directory, the options, the log and the fakes.
 */
#include "tunnel/hostnet/net_linux.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "fake_tools.h"
#include "status_assertions.h"
#include "test_files.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeReply;
using testsupport::FakeTools;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::says;

// ip -4 route show table main / table all, as iproute2 prints them.
constexpr char kMainPlain[] =
    "default via 192.168.1.1 dev wlp2s0 proto dhcp src 192.168.1.42 metric 600 \n"
    "192.168.1.0/24 dev wlp2s0 proto kernel scope link src 192.168.1.42 metric 600 \n";
// The VPN's default route comes first and has the better metric, so neither position nor metric
// may decide; the interface name does.
constexpr char kMainVPNFirst[] =
    "default via 10.8.0.1 dev tun0 metric 50 \n"
    "default via 10.0.2.2 dev enp0s3 proto dhcp src 10.0.2.15 metric 100 \n"
    "10.0.2.0/24 dev enp0s3 proto kernel scope link src 10.0.2.15 metric 100 \n";
// The default line itself has neither gateway nor device. They stand on the indented nexthop lines
// below it, so a parser that reads one line at a time has to carry on to those.
constexpr char kMainMultipath[] =
    "default proto static metric 100 \n"
    "\tnexthop via 10.0.0.1 dev eth0 weight 1 \n"
    "\tnexthop via 10.0.1.1 dev eth1 weight 1 \n"
    "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5 \n";
// A point-to-point link: the default route has a device but no "via".
constexpr char kMainNoGateway[] =
    "default dev ppp0 scope link \n"
    "10.64.64.64 dev ppp0 proto kernel scope link src 10.112.1.9 \n";
// Two /1 routes through tun0 cover the whole IPv4 space while the ordinary default route still
// points at wlp2s0. Looking at the default route alone would miss this VPN.
constexpr char kAllOpenVPNDef1[] =
    "0.0.0.0/1 via 10.8.0.1 dev tun0 \n"
    "default via 192.168.1.1 dev wlp2s0 proto dhcp src 192.168.1.42 metric 600 \n"
    "10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.2 \n"
    "128.0.0.0/1 via 10.8.0.1 dev tun0 \n"
    "local 10.8.0.2 dev tun0 table local proto kernel scope host src 10.8.0.2 \n"
    "local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1 \n"
    "broadcast 192.168.1.255 dev wlp2s0 table local proto kernel scope link src 192.168.1.42 \n";
// The VPN's default route lives in table 51820 and would not show up in the main table, which is
// why detection has to list all tables.
constexpr char kAllWireGuard[] =
    "default dev wg0 table 51820 scope link \n"
    "default via 192.168.1.1 dev enp3s0 proto dhcp src 192.168.1.10 metric 100 \n"
    "local 192.168.1.10 dev enp3s0 table local proto kernel scope host src 192.168.1.10 \n";
constexpr char kAllPlain[] =
    "default via 192.168.1.1 dev enp3s0 proto dhcp src 192.168.1.10 metric 100 \n"
    "10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.2 \n"
    "local 192.168.1.10 dev enp3s0 table local proto kernel scope host src 192.168.1.10 \n";

// Collects log lines. The logger keeps a pointer to this object, so it has to stay where it is for
// as long as a network uses it.
struct LogLines {
  std::vector<std::string> lines;
  base::Logger logger() {
    return [this](std::string_view t) { lines.emplace_back(t); };
  }
};



// Gives each test a directory, options pointing into it, and its own fakes. Tests build their
// LinuxNetwork from opts, and some build several in turn to play separate runs of the program.
class LinuxNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer; the string
    // then holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "qv-netlinux-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    opts.log = log.logger();
    opts.resolvConf = (dir / "resolv.conf").string();
    // Only the path is set. The directory does not exist until a test creates it, so
    // systemd-resolved counts as not running and the plain file is used.
    opts.resolvedRunDir = (dir / "resolve").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Positional initializers in the field order of NetConfig. Two servers let a test fail the
  // second pin after the first has worked, and let it check that a single stray route is noticed.
  NetConfig config() {
    return NetConfig{"utun0",
                     kTunIP,
                     kTunPeer,
                     kTunMask,
                     1400,
                     {"1.1.1.1", "8.8.8.8"},
                     {"203.0.113.7", "198.51.100.9"},
                     "192.168.1.1",
                     "wlp2s0"};
  }

  fs::path dir;
  LogLines log;
  LinuxNetOptions opts;
  FakeTools tools;
};

// An empty ifName in a case means the lookup has to fail. An empty gateway alone does not: ppp0
// with no gateway is a valid result, and the server routes are then bound to the link.
TEST_F(LinuxNetworkTest, DefaultGateway) {
  struct Case {
    const char* name;
    FakeReply ip;
    std::string gateway, ifName;
  };
  const Case cases[] = {
      {"plain", says(kMainPlain), "192.168.1.1", "wlp2s0"},
      {"a VPN route ahead is passed over", says(kMainVPNFirst), "10.0.2.2", "enp0s3"},
      {"multipath: the first next hop", says(kMainMultipath), "10.0.0.1", "eth0"},
      {"point-to-point: no gateway, only the link", says(kMainNoGateway), "", "ppp0"},
      {"ip fails", says("", "Error: ...\n", 1), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the tool again replaces the reply of the previous case. Recorded calls keep
    // adding up, which is why the check at the end looks at the first one only.
    tools.add("ip", c.ip);
    LinuxNetwork net(opts);
    auto gw = net.defaultGateway();
    if (c.ifName.empty()) {
      ASSERT_FALSE(gw.ok());
      EXPECT_EQ(gw.error().message(), "no physical default gateway found (another VPN active?)");
    } else {
      ASSERT_OK(gw);
      EXPECT_EQ(gw->gateway, c.gateway);
      EXPECT_EQ(gw->ifName, c.ifName);
    }
  }
  EXPECT_EQ(tools.callLines("ip").front(), "-4 route show table main");
}

TEST_F(LinuxNetworkTest, DetectOtherVPN) {
  struct Case {
    const char* name;
    FakeReply ip;
    std::string want;
  };
  // The last case returns a table that does contain wg0, but with exit status 1: the output of a
  // failed command is not trusted, and the answer is "no VPN".
  const Case cases[] = {
      {"half-default routes through tun0", says(kAllOpenVPNDef1), "tun0"},
      {"default route in a table of its own", says(kAllWireGuard), "wg0"},
      {"a tun device without catch-all routes", says(kAllPlain), ""},
      {"ip fails", says(kAllWireGuard, "", 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.add("ip", c.ip);
    LinuxNetwork net(opts);
    EXPECT_EQ(net.detectOtherVPN(), c.want);
  }
  EXPECT_EQ(tools.callLines("ip").front(), "-4 route show table all");
}

TEST_F(LinuxNetworkTest, ApplyAndRevertCommandLines) {
  // Has a comment line, an indented options line, and search and domain lines on either side of
  // it, so the test shows what the override keeps, what it drops and what it trims.
  const std::string original =
      "# from DHCP\nnameserver 192.168.1.1\nsearch lan\n  options edns0 trust-ad\ndomain lan\n";
  testsupport::writeFile(opts.resolvConf, original);
  tools.add("ip");
  LinuxNetwork net(opts);
  // Server routes come before the two /1 routes, or packets to the server would enter the tunnel.
  // The query for an IPv6 default route decides whether IPv6 failures matter. The default route of
  // table 20822 is added before the rules that point port 53 at it: a lookup in an empty table
  // falls through to the next rule, and queries would leave by the ordinary routes.
  ASSERT_OK(net.applyNetwork(config()));
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("ip addr add 10.66.66.2 peer 10.66.66.1 dev utun0",
                          "ip link set dev utun0 mtu 1400 up",
                          "ip -4 route del 203.0.113.7/32 via 192.168.1.1 dev wlp2s0",
                          "ip -4 route add 203.0.113.7/32 via 192.168.1.1 dev wlp2s0",
                          "ip -4 route del 198.51.100.9/32 via 192.168.1.1 dev wlp2s0",
                          "ip -4 route add 198.51.100.9/32 via 192.168.1.1 dev wlp2s0",
                          "ip -4 route add 0.0.0.0/1 dev utun0",
                          "ip -4 route add 128.0.0.0/1 dev utun0",
                          "ip -6 route show default",
                          "ip -6 route add ::/1 dev utun0",
                          "ip -6 route add 8000::/1 dev utun0",
                          "ip -4 route add default dev utun0 table 20822",
                          "ip -4 rule del priority 20822 ipproto udp dport 53 lookup 20822",
                          "ip -4 rule add priority 20822 ipproto udp dport 53 lookup 20822",
                          "ip -4 rule del priority 20822 ipproto tcp dport 53 lookup 20822",
                          "ip -4 rule add priority 20822 ipproto tcp dport 53 lookup 20822"));
  // The nameserver and comment lines are gone, the remaining lines keep their order, and the
  // options line has lost its indentation. The first line is the marker by which the file is later
  // recognised as the override.
  EXPECT_EQ(testsupport::readFile(opts.resolvConf),
            "# Set by the Quorvantis helper while connected; put back on disconnect.\n"
            "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\noptions edns0 trust-ad\ndomain lan\n");

  tools.clearCalls();
  // Undoes everything in roughly the reverse order, with the server routes last. It also deletes
  // the IPv6 rules and the IPv6 table route, which this apply never added: revert does not track
  // what was done, so it also clears up after a bring-up that stopped halfway.
  net.revertNetwork(config());
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("ip -4 rule del priority 20822 ipproto udp dport 53 lookup 20822",
                          "ip -4 rule del priority 20822 ipproto tcp dport 53 lookup 20822",
                          "ip -4 route del default dev utun0 table 20822",
                          "ip -6 rule del priority 20822 ipproto udp dport 53 lookup 20822",
                          "ip -6 rule del priority 20822 ipproto tcp dport 53 lookup 20822",
                          "ip -6 route del default dev utun0 table 20822",
                          "ip -6 route del ::/1 dev utun0",
                          "ip -6 route del 8000::/1 dev utun0",
                          "ip -4 route del 0.0.0.0/1 dev utun0",
                          "ip -4 route del 128.0.0.0/1 dev utun0",
                          "ip -4 route del 203.0.113.7/32 via 192.168.1.1 dev wlp2s0",
                          "ip -4 route del 198.51.100.9/32 via 192.168.1.1 dev wlp2s0"));
  // The exact original bytes, including the indentation and the comment that the override had
  // dropped.
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), original);
}

// With an IPv6 way out, IPv6 must be routed into the tunnel or the session fails; without one a
// failed IPv6 route leaks nothing and is only logged.
TEST_F(LinuxNetworkTest, IPv6RoutesAreRequiredOnlyWhenTheMachineHasAnIPv6DefaultRoute) {
  // Both rounds share one fixture, so the file, the tool's rules and the recorded calls are reset
  // at the start of each.
  for (bool hasIPv6 : {false, true}) {
    SCOPED_TRACE(hasIPv6 ? "IPv6 default route" : "no IPv6 default route");
    testsupport::writeFile(opts.resolvConf, "nameserver 192.168.1.1\n");
    tools.add("ip");
    tools.clearCalls();
    FakeReply def;
    def.out = hasIPv6 ? "default via fe80::1 dev wlp2s0 proto ra metric 600 pref medium\n" : "";
    tools.on("ip", {"-6", "route", "show", "default"}, def);
    FakeReply refused;
    refused.err = "RTNETLINK answers: Permission denied\n";
    refused.status = 2;
    // Refuses just the first IPv6 half. The same refusal has to be fatal or harmless depending on
    // the reply registered above for the default route query.
    tools.on("ip", {"-6", "route", "add", "::/1"}, refused);
    LinuxNetwork net(opts);
    base::Status st = net.applyNetwork(config());
    if (hasIPv6) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(),
                "ipv6 route ::/1: exit status 2 (RTNETLINK answers: Permission denied\n)");
    } else {
      ASSERT_OK(st);
      // Without an IPv6 default route no IPv6 port 53 rules are added either.
      EXPECT_THAT(tools.callLines("ip"),
                  ::testing::Not(::testing::Contains(::testing::HasSubstr("-6 rule add"))));
    }
    net.revertNetwork(config());
  }
}

// The failing step ends the bring-up, its error names the step, and no cleanup commands are run by
// applyNetwork itself.
TEST_F(LinuxNetworkTest, ApplyStopsAtTheFirstFailureAndNamesTheStep) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::string output;
    std::string error;
    size_t commands;
  };
  // Counts follow the bring-up order: address 1, link 2, then a delete and an add for each server,
  // so the second server's add is number 6. The first /1 route is number 7, because it is added
  // without a delete before it. A route already there, perhaps another VPN's, therefore stops the
  // bring-up instead of being replaced.
  const Case cases[] = {
      {"address",
       {"addr", "add"},
       "Error: ipv4: Address already assigned.\n",
       "ip addr: exit status 2 (Error: ipv4: Address already assigned.\n)",
       1},
      {"link",
       {"link", "set"},
       "Cannot find device \"utun0\"\n",
       "ip link: exit status 2 (Cannot find device \"utun0\"\n)",
       2},
      {"second pin",
       {"-4", "route", "add", "198.51.100.9/32"},
       "Error: Nexthop has invalid gateway.\n",
       "pin server route 198.51.100.9: exit status 2 (Error: Nexthop has invalid gateway.\n)",
       6},
      {"half-default taken",
       {"-4", "route", "add", "0.0.0.0/1"},
       "RTNETLINK answers: File exists\n",
       "default route 0.0.0.0/1: exit status 2 (RTNETLINK answers: File exists\n)",
       7},
  };
  testsupport::writeFile(opts.resolvConf, "nameserver 192.168.1.1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the tool afresh also drops the failing rule of the previous case; otherwise the
    // address step would fail in every later one.
    tools.add("ip");
    tools.on("ip", c.failing, says("", c.output, 2));
    tools.clearCalls();
    LinuxNetwork net(opts);
    auto st = net.applyNetwork(config());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tools.allCallLines().size(), c.commands);
    // The resolver file is changed after the routes, so none of these failures may have touched
    // it.
    EXPECT_EQ(testsupport::readFile(opts.resolvConf), "nameserver 192.168.1.1\n");
  }
}

// A rename onto the link's own path would turn it into a regular file and cut it off from the
// program that maintains the target. The override therefore has to replace the target, here
// reached through a relative link that is resolved against the link's directory.
TEST_F(LinuxNetworkTest, ResolvConfSymlinkStaysASymlink) {
  fs::create_directories(dir / "run");
  const std::string original = "nameserver 10.0.0.53\noptions edns0 trust-ad\n";
  testsupport::writeFile(dir / "run" / "resolv.conf", original);
  fs::create_symlink("run/resolv.conf", opts.resolvConf);
  LinuxNetwork net(opts);
  ASSERT_OK(net.applyDNS({"9.9.9.9"}, "utun0"));
  EXPECT_TRUE(fs::is_symlink(opts.resolvConf));
  EXPECT_THAT(testsupport::readFile(dir / "run" / "resolv.conf"), ::testing::HasSubstr("nameserver 9.9.9.9\n"));
  net.restoreDNS();
  EXPECT_TRUE(fs::is_symlink(opts.resolvConf));
  EXPECT_EQ(fs::read_symlink(opts.resolvConf), "run/resolv.conf");
  EXPECT_EQ(testsupport::readFile(dir / "run" / "resolv.conf"), original);
  // With a plain resolver file the override is file work only; neither ip nor resolvectl is run.
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
}

// Without a readable original there is nothing to put back, so the override refuses and creates no
// file. The later restore must not create one either.
TEST_F(LinuxNetworkTest, MissingResolvConfFailsTheOverride) {
  LinuxNetwork net(opts);
  auto st = net.applyDNS({"1.1.1.1"}, "utun0");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), base::cat("dns override: cannot read ", opts.resolvConf));
  EXPECT_FALSE(fs::exists(opts.resolvConf));
  net.restoreDNS();
  EXPECT_FALSE(fs::exists(opts.resolvConf));
}

// The resolver file is replaced by a rename (a reader never sees half a file), and what is saved
// reaches the journal hook before the file changes.
TEST_F(LinuxNetworkTest, OverrideIsJournaledFirstAndReplacesTheFileAtomically) {
  const std::string original = "nameserver 192.168.1.1\n";
  testsupport::writeFile(opts.resolvConf, original);
  // An unusual mode, so the check below shows that the replacement takes over the permissions of
  // the file it replaces.
  fs::permissions(opts.resolvConf, fs::perms(0640));
  struct stat before {};
  ASSERT_EQ(::stat(opts.resolvConf.c_str(), &before), 0);
  LinuxNetwork net(opts);
  std::string journaled, fileAtHook;
  // Reads the file from inside the hook. If it still has the original content there, a crash at
  // any later moment finds a journal that can undo the change.
  net.setDNSSaveHook([&](const std::string& saved) {
    journaled = saved;
    fileAtHook = testsupport::readFile(opts.resolvConf);
    return base::ok();
  });
  ASSERT_OK(net.applyDNS({"9.9.9.9"}, "utun0"));
  EXPECT_EQ(fileAtHook, original);
  struct stat after {};
  ASSERT_EQ(::stat(opts.resolvConf.c_str(), &after), 0);
  // The new file is written while the old one still exists, so after a rename the inode number has
  // to differ. An equal number would mean the old file was overwritten.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "a temporary file was left behind";

  // A later process that finds the journal restores the original from it.
  LinuxNetwork next(opts);
  // The new object has saved nothing itself; everything it restores comes from the journal text.
  next.loadSavedDNS(journaled);
  next.restoreDNS();
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), original);
}

// If the saved state cannot be recorded, a crash during the session would leave the machine with
// the tunnel's servers. The override therefore gives up before it touches the file.
TEST_F(LinuxNetworkTest, AFailingJournalStopsTheOverride) {
  testsupport::writeFile(opts.resolvConf, "nameserver 192.168.1.1\n");
  LinuxNetwork net(opts);
  net.setDNSSaveHook([](const std::string&) { return base::Status(base::Error("disk full")); });
  auto st = net.applyDNS({"9.9.9.9"}, "utun0");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "dns override: journal: disk full");
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), "nameserver 192.168.1.1\n");
}

// A file still carrying the override of a session that died is not the machine's own: it is never
// saved as the original, so no disconnect "restores" the tunnel's servers for good.
TEST_F(LinuxNetworkTest, TheHelpersOwnFileIsNeverTakenAsTheOriginal) {
  testsupport::writeFile(opts.resolvConf, "nameserver 192.168.1.1\n");
  {
    LinuxNetwork crashed(opts);
    // No restore is called before this object goes away, which leaves the override in the file as
    // a killed process would.
    ASSERT_OK(crashed.applyDNS({"1.1.1.1"}, "utun0"));
  }
  const std::string leftover = testsupport::readFile(opts.resolvConf);
  LinuxNetwork net(opts);
  std::string journaled;
  net.setDNSSaveHook([&](const std::string& saved) {
    journaled = saved;
    return base::ok();
  });
  ASSERT_OK(net.applyDNS({"9.9.9.9"}, "utun1"));
  // An empty list: the second session overrides DNS but records no original, since the real one
  // cannot be known from this file.
  EXPECT_EQ(journaled, "[]");
  EXPECT_THAT(log.lines, ::testing::Contains(base::cat(
                             "net: \"", opts.resolvConf,
                             "\" carries the helper's own marker — not saved as the original")));
  net.restoreDNS();
  EXPECT_NE(testsupport::readFile(opts.resolvConf), leftover) << "the old override came back as the original";
}

// A DHCP client or network manager that rewrites the resolver file while connected gets the
// override put back with its own search and options lines; the file restored at disconnect is
// the latest one the network wrote, and a file the network wrote after the override stays.
TEST_F(LinuxNetworkTest, ARewrittenResolverFileIsOverriddenAgainAndTheNetworksFileStays) {
  const std::string marker = "# Set by the Quorvantis helper while connected; put back on disconnect.\n";
  testsupport::writeFile(opts.resolvConf, "nameserver 192.168.1.1\nsearch home\n");
  LinuxNetwork net(opts);
  std::vector<std::string> journaled;
  net.setDNSSaveHook([&](const std::string& saved) {
    journaled.push_back(saved);
    return base::ok();
  });
  ASSERT_OK(net.applyDNS({"1.1.1.1", "8.8.8.8"}, "utun0"));
  auto kept = net.keepDNS(config());
  ASSERT_OK(kept);
  // False means the file still is the override and nothing was done, so the journal is not written
  // a second time.
  EXPECT_FALSE(*kept) << "still the override";
  ASSERT_EQ(journaled.size(), 1u);

  const std::string office = "# by dhclient\nnameserver 10.0.0.1\nsearch office.lan\noptions ndots:2\n";
  // Stands for a DHCP client writing over the override. The file has no marker, which is how
  // keepDNS can tell that the network wrote it.
  testsupport::writeFile(opts.resolvConf, office);
  kept = net.keepDNS(config());
  ASSERT_OK(kept);
  EXPECT_TRUE(*kept);
  // The tunnel's servers are back, but search and options come from the office file. "search home"
  // from the first network must not survive.
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), marker + "nameserver 1.1.1.1\nnameserver 8.8.8.8\n"
                                               "search office.lan\noptions ndots:2\n");
  // The new file is what a crash would have to put back.
  ASSERT_EQ(journaled.size(), 2u);
  // The journal holds the file's bytes in hexadecimal, so the search text is the hexadecimal form
  // of the nameserver line.
  EXPECT_NE(journaled[1].find("6e616d657365727665722031302e302e302e31"), std::string::npos)
      << "\"nameserver 10.0.0.1\" in the journal";
  net.restoreDNS();
  // The restore gives the office file, not the one from before the connection: each rewrite that
  // keepDNS handles becomes the new original.
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), office);

  ASSERT_OK(net.applyDNS({"1.1.1.1"}, "utun0"));
  // This time the network writes its file and keepDNS is not called before the disconnect. The
  // restore finds a file that is not the override and must not put older content over it.
  testsupport::writeFile(opts.resolvConf, "nameserver 10.9.9.9\n");
  net.restoreDNS();
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), "nameserver 10.9.9.9\n");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      base::cat("net: ", opts.resolvConf, " was rewritten by the network — left as it is")),
            log.lines.end());
}

// The server's routes are checked against the routing table and moved from one gateway (or
// point-to-point link) to another; routes of the old network go first.
TEST_F(LinuxNetworkTest, ServerRoutesArePinnedCheckedAndMoved) {
  LinuxNetwork net(opts);
  NetConfig c = config();
  // One reply serves each ip call here. The table prints a host route without /32, so the
  // comparison has to accept the bare address.
  tools.add("ip", says("default via 192.168.1.1 dev wlp2s0 \n"
                       "203.0.113.7 via 192.168.1.1 dev wlp2s0 \n"
                       "198.51.100.9 via 192.168.1.1 dev wlp2s0 \n"));
  EXPECT_TRUE(net.pinned(c));
  tools.add("ip", says("default via 192.168.1.1 dev wlp2s0 \n"
                       "203.0.113.7 via 192.168.1.1 dev wlp2s0 \n"
                       "198.51.100.9 via 10.0.0.1 dev eth0 \n"));
  EXPECT_FALSE(net.pinned(c)) << "one server route goes elsewhere";

  tools.add("ip");
  tools.clearCalls();
  NetConfig p2p = c;
  // An empty gateway selects the point-to-point form of the route, "dev ppp0" without "via".
  p2p.physGW = "";
  p2p.physIf = "ppp0";
  ASSERT_OK(net.moveNetwork(c, p2p));
  // Both routes through the old gateway are removed first, each named with its gateway and device.
  // Then every server is pinned on the new link with the same delete and add as at bring-up.
  EXPECT_THAT(tools.callLines("ip"),
              ElementsAre("-4 route del 203.0.113.7/32 via 192.168.1.1 dev wlp2s0",
                          "-4 route del 198.51.100.9/32 via 192.168.1.1 dev wlp2s0",
                          "-4 route del 203.0.113.7/32 dev ppp0",
                          "-4 route add 203.0.113.7/32 dev ppp0",
                          "-4 route del 198.51.100.9/32 dev ppp0",
                          "-4 route add 198.51.100.9/32 dev ppp0"));
  tools.clearCalls();
  // Fails the second server's add only, so the error shows that a move reports a failed pin with
  // the same text as a first bring-up.
  tools.on("ip", {"-4", "route", "add", "198.51.100.9/32"}, says("", "Error: Nexthop has invalid gateway.\n", 2));
  auto st = net.moveNetwork(p2p, p2p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "pin server route 198.51.100.9: exit status 2 (Error: Nexthop has invalid gateway.\n)");
  EXPECT_EQ(tools.callLines("ip").front(), "-4 route del 203.0.113.7/32 dev ppp0")
      << "the same network: nothing of it is taken away first";
}

// A path that is itself a mount point, as a bind-mounted resolver file is in many containers,
// cannot be replaced by a rename, so atomic replacement has to be able to tell. /proc is a mount;
// the file below it merely lies inside one.
TEST(AtomicFileTest, MountPoints) {
  EXPECT_TRUE(base::isMountPoint("/proc"));
  EXPECT_FALSE(base::isMountPoint("/proc/self/status"));
}

TEST_F(LinuxNetworkTest, SystemdResolvedGetsPerLinkServers) {
  const std::string stub =
      "# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
      "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
  testsupport::writeFile(opts.resolvConf, stub);
  tools.add("resolvectl");
  {
    // Not running: the stub file is treated as a plain file.
    LinuxNetwork net(opts);
    // The file content alone does not decide: it names the stub, but the run directory is missing.
    EXPECT_FALSE(net.resolvedManagesDNS());
  }
  fs::create_directories(opts.resolvedRunDir);
  LinuxNetwork net(opts);
  EXPECT_TRUE(net.resolvedManagesDNS());
  ASSERT_OK(net.applyDNS({"1.1.1.1", "8.8.8.8"}, "utun3"));
  // The routing domain "~." makes systemd-resolved prefer this link for all names. Setting the
  // servers alone would leave the other links' servers in use.
  EXPECT_THAT(tools.callLines("resolvectl"),
              ElementsAre("dns utun3 1.1.1.1 8.8.8.8", "domain utun3 ~."));
  EXPECT_EQ(testsupport::readFile(opts.resolvConf), stub);
  // The physical link keeps its own servers with resolved: those are the network's resolvers.
  tools.clearCalls();
  // The link-local IPv6 server is dropped, leaving the one IPv4 address.
  tools.on("resolvectl", {"dns", "wlp2s0"}, says("Link 2 (wlp2s0): 192.168.1.1 fe80::1%2\n", "", 0));
  // The saved entry names the tunnel link, but the lookup has to ask about the physical link
  // passed beside it.
  auto saved = encodeSavedDNS({{true, "utun3", ""}});
  EXPECT_THAT(net.savedResolvers(saved, "wlp2s0"), ElementsAre("192.168.1.1"));
  EXPECT_THAT(tools.callLines("resolvectl"), ElementsAre("dns wlp2s0"));
  tools.clearCalls();
  net.restoreDNS();
  // One revert of the link clears both its servers and its domain. The entry is then gone, so the
  // second restore runs nothing.
  EXPECT_THAT(tools.callLines("resolvectl"), ElementsAre("revert utun3"));
  tools.clearCalls();
  net.restoreDNS();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
}

}  // namespace
}  // namespace tunnel
