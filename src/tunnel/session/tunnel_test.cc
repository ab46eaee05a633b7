#include "tunnel/session/tunnel.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>

#include "base/format.h"
#include "base/ip_literal.h"
#include "eventually.h"
#include "fake_tools.h"
#include "status_assertions.h"
#include "tunnel/hostnet/firewall_darwin.h"
#include "tunnel/hostnet/net_darwin.h"
#include "tunnel/hostnet/testdata/darwin_samples.h"
#include "tunnel_fakes/fake_device.h"
#include "tunnel_fakes/fake_engine.h"
#include "tunnel_fakes/fake_watches.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testing::DeviceState;
using ::testing::ElementsAre;
using testing::FakeDevice;
using testing::FakeEngine;
using testing::FakeWakeWatch;
using testing::FakeWatch;
using testing::fill;
using ::testing::IsEmpty;
using testsupport::eventually;
using testsupport::FakeReply;
using testsupport::FakeTools;
using Bytes = std::vector<uint8_t>;

using testsupport::says;

session::Params sampleParams() {
  session::Params p;
  p.host = "vpn.example";
  p.port = 443;
  p.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  p.publicKey = "pk";
  p.shortID = "0a1b";
  p.serverName = "www.example.com";
  p.mtu = 0;
  p.adBlock = true;
  return p;
}

// Records what the tunnel asks of the outside apps' group.
class FakeOutside : public OutsideApps {
 public:
  base::Status apply(const OutsideConfig& c) override {
    note(base::cat("apply ", c.physGW, " ", c.physIf, " dns ", c.resolver));
    return base::ok();
  }
  base::Status move(const OutsideConfig& c) override {
    note(base::cat("move ", c.physGW, " ", c.physIf));
    return base::ok();
  }
  void remove(const std::string& dir) override { note("remove " + dir); }
  base::Status admit(int64_t pid) override {
    note(base::cat("admit ", pid));
    return base::ok();
  }
  std::string groupDir() const override { return "/cg/quorvantis-outside"; }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void note(std::string c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class TunnelTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-tunnel-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    stateDir = tmpl;
    tools.add("netstat", says(samples::kNetstatPlain));
    tools.add("route");
    tools.on("route", {"-n", "get", "default"}, says(samples::kRouteGetEn0));
    tools.add("ifconfig");
    tools.add("networksetup");
    tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
    tools.on("networksetup", {"-getdnsservers"}, says("192.168.1.1\n9.9.9.9\n"));
    tools.add("pfctl");
    tools.on("pfctl", {"-E"}, says("pf enabled\n", "Token : 4242\n"));
    tunnel = make();
  }
  void TearDown() override {
    tunnel.reset();
    EXPECT_FALSE(engine->stoppedUnderPump.load()) << "engine stopped while a pump was inside it";
    std::filesystem::remove_all(stateDir);
  }
  std::string journalPath() { return stateDir + "/session.journal"; }

  std::unique_ptr<Tunnel> make() {
    Tunnel::Deps d;
    d.engine = engine;
    d.createDevice = [this](const std::string& name,
                            int mtu) -> base::Result<std::unique_ptr<Device>> {
      createdNames.push_back(name);
      if (createError) return *createError;
      auto s = std::make_shared<DeviceState>();
      s->name = base::cat("utun", 7 + devices.size());
      s->mtu = mtu;
      s->nameFails = nameFails;
      devices.push_back(s);
      return std::unique_ptr<Device>(std::make_unique<FakeDevice>(s));
    };
    d.network = std::make_shared<DarwinNetwork>(netLog());
    d.firewall = std::make_shared<PfFirewall>(netLog(), stateDir);
    d.stateDir = stateDir;
    d.lookup = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      if (onLookup) onLookup();
      if (auto it = hosts.find(host); it != hosts.end()) return it->second;
      if (host == "vpn.example") return std::vector<std::string>{"203.0.113.7"};
      if (host == "v6.example") return std::vector<std::string>{"2001:db8::7"};
      return lookupError;
    };
    d.log = [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(logMu);
      logs.emplace_back(t);
    };
    d.newWatch = [this]() -> base::Result<std::unique_ptr<NetWatch>> {
      return std::unique_ptr<NetWatch>(std::make_unique<FakeWatch>(pulses));
    };
    d.newWakeWatch = [this]() -> base::Result<std::unique_ptr<WakeWatch>> {
      return std::unique_ptr<WakeWatch>(std::make_unique<FakeWakeWatch>(wakes));
    };
    d.outside = outside;
    d.restore = restore;
    return Tunnel::New(std::move(d));
  }
  base::Logger netLog() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(logMu);
      logs.emplace_back(t);
    };
  }
  std::vector<std::string> tunnelLines() {
    std::lock_guard<std::mutex> lock(logMu);
    std::vector<std::string> out;
    for (auto& l : logs) {
      if (l.rfind("tunnel: ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  void expectDown() {
    EXPECT_EQ(tunnel->State(), StateDisconnected);
    EXPECT_EQ(tunnel->Since(), std::chrono::system_clock::time_point{});
    EXPECT_EQ(tunnel->Stats(), "");
    ASSERT_FALSE(engine->callList().empty());
    EXPECT_EQ(engine->callList().back(), "Stop");
    EXPECT_FALSE(engine->running);
    for (auto& d : devices) EXPECT_EQ(d->closes.load(), 1);
  }

  FakeTools tools;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeOutside> outside;  // null: no outside apps
  std::optional<session::Params> restore;  // what make()'s tunnel is told it will restore
  std::vector<std::shared_ptr<DeviceState>> devices;
  std::vector<std::string> createdNames;
  std::optional<base::Error> createError;
  bool nameFails = false;
  base::Error lookupError{"lookup nx.example: Name or service not known"};
  std::function<void()> onLookup;
  std::map<std::string, std::vector<std::string>> hosts;  // names the resolver knows besides
  std::shared_ptr<FakeWatch::Pulses> pulses = std::make_shared<FakeWatch::Pulses>();
  void pulse() { pulses->pulse(); }
  std::shared_ptr<FakeWakeWatch::Wakes> wakes = std::make_shared<FakeWakeWatch::Wakes>();
  void wake(std::chrono::nanoseconds slept) { wakes->wake(slept); }
  std::vector<std::string> netLines() {
    std::lock_guard<std::mutex> lock(logMu);
    std::vector<std::string> out;
    for (auto& l : logs) {
      if (l.rfind("net: ", 0) == 0 && l.find(" -> err=") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::mutex logMu;
  std::vector<std::string> logs;
  std::string stateDir;
  std::unique_ptr<Tunnel> tunnel;
};

TEST_F(TunnelTest, UpBringsEverythingUpAndDownTakesItAway) {
  auto before = std::chrono::system_clock::now();
  ASSERT_OK(tunnel->Up(sampleParams()));
  EXPECT_EQ(tunnel->State(), StateConnected);
  EXPECT_GE(tunnel->Since(), before);
  EXPECT_EQ(tunnel->Stats(), "{\"running\":true,\"uptime_sec\":0}");

  EXPECT_THAT(tunnelLines(),
              ElementsAre("tunnel: Up host=\"vpn.example\":443 mtu=1280 dns=[1.1.1.1 8.8.8.8] "
                          "adblock=true",
                          "tunnel: server IPs [203.0.113.7]",
                          "tunnel: physical gateway 192.168.1.1 via en0", "tunnel: core started",
                          "tunnel: created utun7", "tunnel: IPv6 and DNS guards in the firewall",
                          "tunnel: network configured — connected"));
  EXPECT_THAT(engine->callList(),
              ElementsAre("SetMTU 1280",
                          "Start vpn.example 443 b831381d-6324-4d53-ad4f-8cda48b30811 pk 0a1b "
                          "www.example.com via [203.0.113.7]",
                          "SetAdBlock true", "SetDNSServers [1.1.1.1 8.8.8.8]",
                          "SetPhysicalInterface en0"));
  EXPECT_THAT(createdNames, ElementsAre("utun"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->mtu, 1280);
  // The leak guards go up before the routes, as the kill switch's rules would.
  EXPECT_THAT(
      tools.allCallLines(),
      ElementsAre("netstat -rn -f inet", "route -n get default", "ifconfig en0", "ifconfig en0",
                  "pfctl -a com.apple/quorvantis -f " + stateDir + "/killswitch.pf.conf",
                  "pfctl -E", "ifconfig utun7 inet 10.66.66.2 10.66.66.1 mtu 1280 up",
                  "route -n delete -host 203.0.113.7 192.168.1.1",
                  "route -n add -host 203.0.113.7 192.168.1.1",
                  "route -n delete -net 0.0.0.0/1 -interface utun7",
                  "route -n add -net 0.0.0.0/1 -interface utun7",
                  "route -n delete -net 128.0.0.0/1 -interface utun7",
                  "route -n add -net 128.0.0.0/1 -interface utun7",
                  "networksetup -listnetworkserviceorder", "networksetup -getdnsservers Wi-Fi",
                  "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8"));

  tools.clearCalls();
  engine->clearCalls();
  tunnel->Down();
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("route -n delete -net 0.0.0.0/1 -interface utun7",
                          "route -n delete -net 128.0.0.0/1 -interface utun7",
                          "route -n delete -host 203.0.113.7 192.168.1.1",
                          "networksetup -setdnsservers Wi-Fi 192.168.1.1 9.9.9.9",
                          "pfctl -a com.apple/quorvantis -F all", "pfctl -X 4242"));
  EXPECT_THAT(engine->callList(), ElementsAre("Stop"));
  expectDown();
}

TEST_F(TunnelTest, MTUAndDNSChoices) {
  struct Case {
    int mtu;
    std::vector<std::string> dns;
    int wantMTU;
    std::string wantDNS;
  };
  const Case cases[] = {{0, {}, 1280, "1.1.1.1 8.8.8.8"},
                        {-5, {}, 1280, "1.1.1.1 8.8.8.8"},
                        {1400, {"9.9.9.9", "2620:fe::fe"}, 1400, "9.9.9.9 2620:fe::fe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    tools.clearCalls();
    session::Params p = sampleParams();
    p.mtu = c.mtu;
    p.dns = c.dns;
    ASSERT_OK(tunnel->Up(p));
    EXPECT_EQ(devices.back()->mtu, c.wantMTU);
    EXPECT_THAT(
        tools.callLines("ifconfig"),
        ElementsAre("en0", "en0", base::cat(devices.back()->name, " inet 10.66.66.2 10.66.66.1 mtu ",
                                     c.wantMTU, " up")));
    EXPECT_EQ(tools.callLines("networksetup").back(), "-setdnsservers Wi-Fi " + c.wantDNS);
    EXPECT_EQ(tunnelLines().back(), "tunnel: network configured — connected");
    tunnel->Down();
  }
}

TEST_F(TunnelTest, AnotherVPNChangesNothing) {
  tools.add("netstat", says(samples::kNetstatOtherVPN));
  auto st = tunnel->Up(sampleParams());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), takeOverOtherVPN("utun5").message());
  EXPECT_FALSE(st.error().cause().has_value());
  EXPECT_THAT(tools.allCallLines(), ElementsAre("netstat -rn -f inet"));
  EXPECT_THAT(createdNames, IsEmpty());
  EXPECT_THAT(engine->callList(), ElementsAre("Stop"));
  expectDown();
}

TEST_F(TunnelTest, EveryFailingStepRollsBack) {
  struct Case {
    const char* name;
    std::function<void(TunnelTest&, session::Params&)> arrange;
    std::string error;
    std::vector<std::string> commands;  // every tool call, in order
    size_t devicesMade;
  };
  const std::vector<std::string> probe = {"netstat -rn -f inet"};
  // The physical interface's networks are read to filter the server's addresses.
  const std::vector<std::string> probeAndGateway = {"netstat -rn -f inet", "route -n get default",
                                                    "ifconfig en0"};
  const std::vector<std::string> guards = {
      "ifconfig en0", "pfctl -a com.apple/quorvantis -f STATE/killswitch.pf.conf", "pfctl -E"};
  const Case cases[] = {
      {"lookup fails", [](TunnelTest&, session::Params& p) { p.host = "nx.example"; },
       "resolve server \"nx.example\": lookup nx.example: Name or service not known", probe, 0},
      {"only IPv6", [](TunnelTest&, session::Params& p) { p.host = "v6.example"; },
       "resolve server \"v6.example\": no IPv4 address for \"v6.example\"", probe, 0},
      {"no gateway",
       [](TunnelTest& t, session::Params&) {
         t.tools.add("netstat", says(samples::kNetstatOffline));
         t.tools.add("route", says("", "route: writing to routing socket: not in table\n", 1));
       },
       "find default gateway: no physical default gateway found (another VPN active?)",
       {"netstat -rn -f inet", "route -n get default", "netstat -rn -f inet"}, 0},
      {"engine refuses",
       [](TunnelTest& t, session::Params&) { t.engine->startError = base::Error("publicKey must be 32 bytes"); },
       "core start: publicKey must be 32 bytes", probeAndGateway, 0},
      {"device creation",
       [](TunnelTest& t, session::Params&) { t.createError = base::Error("open /dev/net/tun: busy"); },
       "create tun: open /dev/net/tun: busy", probeAndGateway, 0},
      {"device name", [](TunnelTest& t, session::Params&) { t.nameFails = true; }, "tun name: no name",
       probeAndGateway, 1},
      {"leak guards",
       [](TunnelTest& t, session::Params&) {
         t.tools.on("pfctl", {"-a", "com.apple/quorvantis", "-f"},
                    says("", "pfctl: /dev/pf: Permission denied\n", 1));
       },
       "leak guards: pfctl: exit status 1 (pfctl: /dev/pf: Permission denied\n)",
       // no route was added and DNS never touched; no reference on pf was taken to release
       {"netstat -rn -f inet", "route -n get default", "ifconfig en0", "ifconfig en0",
        "pfctl -a com.apple/quorvantis -f STATE/killswitch.pf.conf",
        "route -n delete -net 0.0.0.0/1 -interface utun7",
        "route -n delete -net 128.0.0.0/1 -interface utun7",
        "route -n delete -host 203.0.113.7 192.168.1.1", "pfctl -a com.apple/quorvantis -F all"},
       1},
      {"second half-default route",
       [](TunnelTest& t, session::Params&) {
         t.tools.on("route", {"-n", "add", "-net", "128.0.0.0/1"},
                    says("", "add net 128.0.0.0: gateway utun7: File exists\n", 1));
       },
       "configure network: default route 128.0.0.0/1: exit status 1 (add net 128.0.0.0: "
       "gateway utun7: File exists\n)",
       {"netstat -rn -f inet", "route -n get default", "ifconfig en0", guards[0], guards[1],
        guards[2],
        "ifconfig utun7 inet 10.66.66.2 10.66.66.1 mtu 1280 up",
        "route -n delete -host 203.0.113.7 192.168.1.1",
        "route -n add -host 203.0.113.7 192.168.1.1",
        "route -n delete -net 0.0.0.0/1 -interface utun7",
        "route -n add -net 0.0.0.0/1 -interface utun7",
        "route -n delete -net 128.0.0.0/1 -interface utun7",
        "route -n add -net 128.0.0.0/1 -interface utun7",
        // the rollback: routes removed; DNS was never overridden, so nothing to restore; the
        // guards go, and pf's reference is released
        "route -n delete -net 0.0.0.0/1 -interface utun7",
        "route -n delete -net 128.0.0.0/1 -interface utun7",
        "route -n delete -host 203.0.113.7 192.168.1.1", "pfctl -a com.apple/quorvantis -F all",
        "pfctl -X 4242"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir);  // SetUp makes a new one for each case
    SetUp();
    engine = std::make_shared<FakeEngine>();
    devices.clear();
    createError.reset();
    nameFails = false;
    session::Params p = sampleParams();
    c.arrange(*this, p);
    tunnel = make();
    auto st = tunnel->Up(p);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    std::vector<std::string> lines = tools.allCallLines();
    for (auto& l : lines) {
      if (size_t at = l.find(stateDir); at != std::string::npos) {
        l.replace(at, stateDir.size(), "STATE");
      }
    }
    EXPECT_EQ(lines, c.commands);
    EXPECT_EQ(devices.size(), c.devicesMade);
    expectDown();
    tunnel.reset();
    tools.clearCalls();
  }
}

TEST_F(TunnelTest, ErrorsKeepTheirCause) {
  engine->startError = base::Error("invalid uuid: bad length");
  auto st = tunnel->Up(sampleParams());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(*engine->startError));
}

TEST_F(TunnelTest, UpWhileConnectedEndsTheOldSessionFirst) {
  ASSERT_OK(tunnel->Up(sampleParams()));
  tools.clearCalls();
  engine->clearCalls();
  session::Params p = sampleParams();
  p.adBlock = false;
  ASSERT_OK(tunnel->Up(p));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->closes.load(), 1);
  EXPECT_EQ(devices[1]->closes.load(), 0);
  EXPECT_THAT(engine->callList(),
              ElementsAre("Stop", "SetMTU 1280",
                          "Start vpn.example 443 b831381d-6324-4d53-ad4f-8cda48b30811 pk 0a1b "
                          "www.example.com via [203.0.113.7]",
                          "SetAdBlock false", "SetDNSServers [1.1.1.1 8.8.8.8]",
                          "SetPhysicalInterface en0"));
  auto lines = tools.allCallLines();
  ASSERT_GE(lines.size(), 7u);
  // The old session's routes, DNS and rules go before the new session looks at the machine, so
  // the servers saved now are the ones from before any override.
  EXPECT_THAT(
      std::vector<std::string>(lines.begin(), lines.begin() + 7),
      ElementsAre("route -n delete -net 0.0.0.0/1 -interface utun7",
                  "route -n delete -net 128.0.0.0/1 -interface utun7",
                  "route -n delete -host 203.0.113.7 192.168.1.1",
                  "networksetup -setdnsservers Wi-Fi 192.168.1.1 9.9.9.9",
                  "pfctl -a com.apple/quorvantis -F all", "pfctl -X 4242", "netstat -rn -f inet"));
  EXPECT_EQ(lines.back(), "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8");
  EXPECT_EQ(tunnel->State(), StateConnected);
}

TEST_F(TunnelTest, DownWhileDisconnectedOnlyStopsTheEngine) {
  tunnel->Down();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
  EXPECT_THAT(engine->callList(), ElementsAre("Stop"));
  expectDown();
}

Bytes frame(std::initializer_list<std::pair<uint16_t, uint8_t>> records, size_t truncateBy = 0) {
  Bytes b;
  for (auto [len, val] : records) {
    b.push_back(static_cast<uint8_t>(len >> 8));
    b.push_back(static_cast<uint8_t>(len));
    b.insert(b.end(), len, val);
  }
  b.resize(b.size() - truncateBy);
  return b;
}

TEST_F(TunnelTest, PumpsMovePacketsAndCountIPBytes) {
  session::Params p = sampleParams();
  p.mtu = 1400;
  ASSERT_OK(tunnel->Up(p));
  auto& dev = devices.at(0);

  // Device to engine: a batch with an empty slot, then a single packet.
  dev->pushRead({60, 0, 1400});
  dev->pushRead({20});
  ASSERT_TRUE(eventually([&] { return engine->toStackPackets().size() == 3; }));
  auto in = engine->toStackPackets();
  EXPECT_EQ(in[0].size(), 60u);
  EXPECT_EQ(in[1].size(), 1400u);
  EXPECT_EQ(in[2].size(), 20u);
  EXPECT_EQ(in[0][0], fill(0, 0));
  EXPECT_EQ(in[1][1399], fill(2, 1399));
  EXPECT_EQ(in[2][19], fill(0, 19));

  // Engine to device: an oversize record is skipped and the walk goes on; a zero length ends the
  // block; a record running past the end is dropped with the rest of its block.
  engine->pushBlock(frame({{40, 0xa1}, {1401, 0xee}, {50, 0xa2}, {0, 0}, {30, 0xee}}));
  engine->pushBlock(frame({{1400, 0xa3}, {100, 0xee}}, 90));
  ASSERT_TRUE(eventually([&] { return dev->writtenPackets().size() == 3; }));
  std::this_thread::sleep_for(20ms);  // nothing more arrives
  auto out = dev->writtenPackets();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], Bytes(40, 0xa1));
  EXPECT_EQ(out[1], Bytes(50, 0xa2));
  EXPECT_EQ(out[2], Bytes(1400, 0xa3));
  EXPECT_THAT(dev->writeOffsets, ::testing::Each(4u));

  auto c = tunnel->Counters();
  EXPECT_EQ(c.txBytes, 60u + 1400u + 20u);
  EXPECT_EQ(c.rxBytes, 40u + 50u + 1400u);

  tunnel->Down();
  c = tunnel->Counters();
  EXPECT_EQ(c.txBytes, 1480u);
  EXPECT_EQ(c.rxBytes, 1490u);
  ASSERT_OK(tunnel->Up(p));
  c = tunnel->Counters();
  EXPECT_EQ(c.txBytes, 0u);
  EXPECT_EQ(c.rxBytes, 0u);
}

TEST_F(TunnelTest, PumpToTheStackEndsWhenTheEngineRefuses) {
  ASSERT_OK(tunnel->Up(sampleParams()));
  engine->writeFails = true;
  devices[0]->pushRead({30});
  devices[0]->pushRead({30});
  // The first refusal ends the pump: the second read is never taken.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(devices[0]->mu);
    return devices[0]->reads.size() == 1;
  }));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> lock(devices[0]->mu);
    EXPECT_EQ(devices[0]->reads.size(), 1u);
  }
  EXPECT_EQ(tunnel->Counters().txBytes, 0u);
  tunnel->Down();
  expectDown();
}

TEST_F(TunnelTest, StatusDuringUpIsAnsweredAfterIt) {
  std::promise<void> entered;
  onLookup = [&] {
    entered.set_value();
    std::this_thread::sleep_for(150ms);
  };
  auto up = std::async(std::launch::async, [&] { return tunnel->Up(sampleParams()); });
  entered.get_future().wait();
  // Blocks on the tunnel's lock until Up is done, so it never sees "connecting".
  EXPECT_EQ(tunnel->State(), StateConnected);
  EXPECT_NE(tunnel->Since(), std::chrono::system_clock::time_point{});
  EXPECT_OK(up.get());
}

// The journal holds what the session changed while it is up, written before the change, and is
// gone after a clean Down.
TEST_F(TunnelTest, JournalCoversTheSessionAndGoesAwayOnDown) {
  onLookup = [&] { EXPECT_FALSE(std::filesystem::exists(journalPath())); };
  ASSERT_OK(tunnel->Up(sampleParams()));
  ASSERT_TRUE(std::filesystem::exists(journalPath()));
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(journalPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\"if_name\":\"utun7\",\"tun_ip\":\"10.66.66.2\",\"tun_peer\":\"10.66.66.1\","
            "\"mask\":\"255.255.255.0\",\"mtu\":1280,\"dns\":[\"1.1.1.1\",\"8.8.8.8\"],"
            "\"server_ips\":[\"203.0.113.7\"],\"phys_gw\":\"192.168.1.1\",\"phys_if\":\"en0\","
            "\"saved_dns\":\"{\\\"Wi-Fi\\\":[\\\"192.168.1.1\\\",\\\"9.9.9.9\\\"]}\","
            "\"firewall\":true,\"firewall_ref\":\"4242\",\"netns\":\"" + networkWorld() + "\"}\n");
  tunnel->Down();
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
}

// A helper that died while connected left its journal: the next one reverts exactly what it lists
// (routes, saved DNS, the guards and pf's reference) when it is made, before it can be asked for
// anything, and says so.
TEST_F(TunnelTest, ANewTunnelRevertsTheJournalOfADeadSession) {
  ASSERT_OK(tunnel->Up(sampleParams()));
  std::string left = journalPath() + ".left";
  std::filesystem::copy_file(journalPath(), left);
  tunnel->Down();
  std::filesystem::rename(left, journalPath());  // as if the process had died before Down

  tools.clearCalls();
  logs.clear();
  auto next = make();
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("route -n delete -net 0.0.0.0/1 -interface utun7",
                          "route -n delete -net 128.0.0.0/1 -interface utun7",
                          "route -n delete -host 203.0.113.7 192.168.1.1",
                          "networksetup -setdnsservers Wi-Fi 192.168.1.1 9.9.9.9",
                          "pfctl -a com.apple/quorvantis -F all", "pfctl -X 4242"));
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
  EXPECT_THAT(tunnelLines(),
              ElementsAre(base::cat("tunnel: reverting an unfinished session from ", journalPath(),
                                    ": device utun7 server routes [203.0.113.7] via 192.168.1.1 "
                                    "dns [1.1.1.1 8.8.8.8]"),
                          "tunnel: removing the firewall rules left by that session",
                          "tunnel: unfinished session reverted"));
  EXPECT_EQ(next->State(), StateDisconnected);

  // Nothing left: the one after that changes nothing.
  tools.clearCalls();
  auto third = make();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
}

TEST_F(TunnelTest, NoJournalNoChange) {
  std::filesystem::remove_all(stateDir);
  std::ofstream(stateDir) << "a file where the state folder should be";
  auto st = tunnel->Up(sampleParams());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write journal: "));
  EXPECT_THAT(tools.callLines("route"), ElementsAre("-n get default"));
  EXPECT_THAT(tools.callLines("networksetup"), IsEmpty());
  EXPECT_EQ(tunnel->State(), StateDisconnected);
  std::filesystem::remove(stateDir);
}

// A failed DNS override fails Up and everything is rolled back, DNS included: a session whose
// queries still go to the local network's resolver is no session.
TEST_F(TunnelTest, AFailedDNSOverrideFailsUp) {
  struct Case {
    const char* name;
    std::function<void(FakeTools&)> arrange;
    std::string error;
    std::vector<std::string> networksetup;
  };
  const Case cases[] = {
      {"the setting fails",
       [](FakeTools& t) {
         t.on("networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1"}, says("", "** Error\n", 4));
       },
       "configure network: dns override: networksetup: exit status 4 (** Error\n)",
       {"-listnetworkserviceorder", "-getdnsservers Wi-Fi", "-setdnsservers Wi-Fi 1.1.1.1 8.8.8.8",
        "-setdnsservers Wi-Fi 192.168.1.1 9.9.9.9"}},
      {"no network service for the interface",
       [](FakeTools& t) { t.add("route", says("    gateway: 192.168.1.1\n  interface: en5\n")); },
       "configure network: dns override: no network service for \"en5\"",
       {"-listnetworkserviceorder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.clearCalls();
    c.arrange(tools);
    auto st = tunnel->Up(sampleParams());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tunnel->State(), StateDisconnected);
    EXPECT_EQ(tools.callLines("networksetup"), c.networksetup);
    // Routes and guards are gone again.
    EXPECT_EQ(tools.callLines("route").back(), "-n delete -host 203.0.113.7 192.168.1.1");
    EXPECT_EQ(tools.callLines("pfctl").back(), "-X 4242");
    EXPECT_FALSE(std::filesystem::exists(journalPath()));
  }
}

// The kill switch: its rules go up before any route, stay listed in the journal while the session
// lives, and go away on Down, or when a new helper finds the journal of one that died.
TEST_F(TunnelTest, KillSwitchRulesComeBeforeTheRoutesAndGoWithTheSession) {
  session::Params p = sampleParams();
  p.killSwitch = true;
  p.allowLAN = true;
  ASSERT_OK(tunnel->Up(p));
  const std::string rules = stateDir + "/killswitch.pf.conf";
  const auto lines = tools.allCallLines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
  ASSERT_NE(at("ifconfig en0"), lines.end());
  ASSERT_NE(at("pfctl -a com.apple/quorvantis -f " + rules), lines.end());
  ASSERT_NE(at("pfctl -E"), lines.end());
  EXPECT_LT(at("pfctl -E"), at("ifconfig utun7 inet 10.66.66.2 10.66.66.1 mtu 1280 up"));
  std::ifstream in(journalPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr("\"firewall\":true"));
  // Traffic is held back, not carried, once the engine stops under a live session.
  EXPECT_FALSE(tunnel->Blocked());
  engine->running = false;
  EXPECT_TRUE(tunnel->Blocked());
  engine->running = true;

  std::string left = journalPath() + ".left";
  std::filesystem::copy_file(journalPath(), left);
  tools.clearCalls();
  tunnel->Down();
  EXPECT_THAT(tools.callLines("pfctl"), ElementsAre("-a com.apple/quorvantis -F all", "-X 4242"));
  EXPECT_FALSE(std::filesystem::exists(journalPath()));

  std::filesystem::rename(left, journalPath());  // as if the process had died before Down
  tools.clearCalls();
  auto next = make();
  // The dead helper's reference is released too, so pf does not stay on for nobody.
  EXPECT_THAT(tools.callLines("pfctl"), ElementsAre("-a com.apple/quorvantis -F all", "-X 4242"));
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
}

// A helper that starts to restore a session with the kill switch keeps the dead session's rules
// instead of flushing them: loaded again over the old ones, routes and DNS reverted, the journal
// kept. A Restore that fails keeps holding them; one that comes up replaces them, with the dead
// session's addresses when the name cannot be resolved under the held rules; a Down lets them go,
// and so does a failed Up (a request, not a restore).
TEST_F(TunnelTest, ASessionToRestoreKeepsTheKillSwitchUntilItIsBack) {
  const std::string flush = "-a com.apple/quorvantis -F all";
  session::Params p = sampleParams();
  p.killSwitch = true;
  p.allowLAN = true;
  p.stayConnected = true;
  auto dieConnected = [&] {
    ASSERT_OK(tunnel->Up(p));
    std::string left = journalPath() + ".left";
    std::filesystem::copy_file(journalPath(), left);
    tunnel->Down();
    std::filesystem::rename(left, journalPath());  // as if the process had died before Down
    tools.clearCalls();
  };
  dieConnected();
  restore = p;
  tunnel = make();
  EXPECT_THAT(tools.callLines("pfctl"), ::testing::Not(::testing::Contains(flush)));
  EXPECT_THAT(tools.callLines("pfctl"),
              ::testing::Contains(::testing::StartsWith("-a com.apple/quorvantis -f ")));
  EXPECT_THAT(tools.callLines("route"), ::testing::Contains(::testing::HasSubstr("delete")));
  EXPECT_TRUE(std::filesystem::exists(journalPath()));
  EXPECT_EQ(tunnel->State(), StateDisconnected);
  EXPECT_TRUE(tunnel->Blocked());

  tools.clearCalls();
  createError = base::Error("open /dev/net/tun: no such device");
  ASSERT_FALSE(tunnel->Restore(p).ok());
  EXPECT_THAT(tools.callLines("pfctl"), ::testing::Not(::testing::Contains(flush)));
  EXPECT_TRUE(std::filesystem::exists(journalPath()));
  EXPECT_TRUE(tunnel->Blocked());

  createError.reset();
  session::Params unresolvable = p;
  unresolvable.host = "nx.example";
  ASSERT_OK(tunnel->Restore(unresolvable));
  EXPECT_EQ(tunnel->State(), StateConnected);
  EXPECT_FALSE(tunnel->Blocked());
  EXPECT_THAT(tunnelLines(), ::testing::Contains(::testing::HasSubstr(
                                 "using the addresses of the held session")));
  EXPECT_THAT(tools.callLines("pfctl"), ::testing::Not(::testing::Contains(flush)));
  tools.clearCalls();
  tunnel->Down();
  EXPECT_THAT(tools.callLines("pfctl"), ::testing::Contains(flush));
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
  EXPECT_FALSE(tunnel->Blocked());

  // Held, then a connect by request that fails: nothing is held for it.
  dieConnected();
  tunnel = make();
  ASSERT_TRUE(tunnel->Blocked());
  tools.clearCalls();
  createError = base::Error("open /dev/net/tun: no such device");
  ASSERT_FALSE(tunnel->Up(p).ok());
  EXPECT_THAT(tools.callLines("pfctl"), ::testing::Contains(flush));
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
  EXPECT_FALSE(tunnel->Blocked());

  // Without the kill switch in the session to restore, the dead one's rules go as before.
  createError.reset();
  restore->killSwitch = false;
  dieConnected();
  tunnel = make();
  EXPECT_THAT(tools.callLines("pfctl"), ::testing::Contains(flush));
  EXPECT_FALSE(tunnel->Blocked());
}

// Rules that cannot be loaded fail the connect before any route changes, and nothing stays.
TEST_F(TunnelTest, KillSwitchThatCannotLoadFailsUpBeforeTheRoutes) {
  tools.on("pfctl", {"-a", "com.apple/quorvantis", "-f"},
           says("", "pfctl: /dev/pf: Permission denied\n", 1));
  session::Params p = sampleParams();
  p.killSwitch = true;
  auto st = tunnel->Up(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "kill switch: pfctl: exit status 1 (pfctl: /dev/pf: Permission denied\n)");
  EXPECT_THAT(tools.callLines("route"),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("add"))));
  EXPECT_THAT(tools.callLines("pfctl"),
              ElementsAre(::testing::StartsWith("-a com.apple/quorvantis -f "),
                          "-a com.apple/quorvantis -F all"));
  // Read once, to keep the server's addresses off the LAN; the LAN itself stays closed.
  EXPECT_THAT(tools.callLines("ifconfig"), ElementsAre("en0"));
  EXPECT_EQ(tunnel->State(), StateDisconnected);
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
}

// The resolver's answers are taken as the server only where a server can be: loopback,
// link-local and the LAN's own addresses are dropped before anything is pinned, and the kill
// switch lets only TCP to the server's port through to what is left.
TEST_F(TunnelTest, ServerAddressesFromTheResolverAreFiltered) {
  tools.on("ifconfig", {"en0"},
           says("en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
                "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"));
  hosts["spoofed.example"] = {"127.0.0.1", "192.168.1.50", "169.254.3.3", "203.0.113.9"};
  hosts["lan.example"] = {"192.168.1.50", "127.0.0.1"};
  session::Params p = sampleParams();
  p.host = "spoofed.example";
  p.killSwitch = true;
  p.allowLAN = false;
  std::string rules;
  tools.on("pfctl", {"-a", "com.apple/quorvantis", "-f"}, {"", "", 0, {}, "cp \"$4\" \"$4.seen\""});
  ASSERT_OK(tunnel->Up(p));
  EXPECT_THAT(engine->callList(), ::testing::Contains(
            "Start spoofed.example 443 b831381d-6324-4d53-ad4f-8cda48b30811 pk 0a1b "
            "www.example.com via [203.0.113.9]"));
  EXPECT_THAT(tools.callLines("route"), ::testing::Contains("-n add -host 203.0.113.9 192.168.1.1"));
  EXPECT_THAT(tools.callLines("route"),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("192.168.1.50"))));
  EXPECT_THAT(tunnelLines(), ::testing::IsSupersetOf({
                                 "tunnel: server address dropped: 127.0.0.1 (loopback)",
                                 "tunnel: server address dropped: 192.168.1.50 (local network)",
                                 "tunnel: server address dropped: 169.254.3.3 (link-local)",
                                 "tunnel: server IPs used [203.0.113.9]"}));
  std::ifstream in(stateDir + "/killswitch.pf.conf.seen");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(),
              ::testing::HasSubstr("pass out quick inet proto tcp from any to { 203.0.113.9 } port 443\n"));
  tunnel->Down();

  p.host = "lan.example";
  auto st = tunnel->Up(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "resolve server \"lan.example\": no usable address (every answer is local or reserved)");
  EXPECT_EQ(tunnel->State(), StateDisconnected);
}

// A server given as a literal goes through the same filter as a name's addresses: a record
// naming this machine, the LAN or no host at all is refused before anything is changed, where a
// pinned route to it would send the engine's own dials (or the LAN) past the tunnel.
TEST_F(TunnelTest, AServerLiteralThatCannotBeTheServerIsRefused) {
  tools.on("ifconfig", {"en0"},
           says("en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
                "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"));
  const struct {
    const char* host;
    const char* why;
  } cases[] = {{"0.0.0.0", "unspecified"},     {"255.255.255.255", "broadcast"},
               {"127.0.0.1", "loopback"},      {"192.168.1.50", "local network"},
               {"169.254.0.9", "link-local"},  {"224.0.0.251", "multicast"}};
  for (const auto& c : cases) {
    session::Params p = sampleParams();
    p.host = c.host;
    auto st = tunnel->Up(p);
    ASSERT_FALSE(st.ok()) << c.host;
    EXPECT_EQ(st.error().message(),
              base::cat("resolve server \"", c.host,
                        "\": no usable address (every answer is local or reserved)"));
    EXPECT_THAT(tunnelLines(), ::testing::Contains(base::cat("tunnel: server address dropped: ",
                                                             c.host, " (", c.why, ")")));
    EXPECT_THAT(engine->callList(), ::testing::Not(::testing::Contains(::testing::StartsWith("Start"))))
        << c.host;
    EXPECT_THAT(createdNames, IsEmpty()) << c.host;
    EXPECT_THAT(tools.callLines("route"),
                ::testing::Not(::testing::Contains(::testing::HasSubstr("-n add"))));
    EXPECT_EQ(tunnel->State(), StateDisconnected);
  }
  // A literal that can be the server is taken as it is, without a lookup.
  session::Params p = sampleParams();
  p.host = "203.0.113.40";
  ASSERT_OK(tunnel->Up(p));
  EXPECT_THAT(tools.callLines("route"), ::testing::Contains("-n add -host 203.0.113.40 192.168.1.1"));
}

// The journal says which network namespace the session changed; a helper in another one (a
// test's) leaves it to its own helper instead of reverting routes that are not its world's.
TEST_F(TunnelTest, AJournalOfAnotherNetworkNamespaceIsLeftAlone) {
  ASSERT_OK(tunnel->Up(sampleParams()));
  std::ifstream in(journalPath());
  std::stringstream text;
  text << in.rdbuf();
  tunnel->Down();
  std::string other = text.str();
  const std::string here = base::cat("\"netns\":\"", networkWorld(), "\"");
  ASSERT_NE(other.find(here), std::string::npos);
  other.replace(other.find(here), here.size(), "\"netns\":\"net:[1]\"");
  std::ofstream(journalPath()) << other;

  tools.clearCalls();
  logs.clear();
  auto next = make();
  EXPECT_THAT(tools.allCallLines(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(journalPath()));
  EXPECT_THAT(tunnelLines(),
              ElementsAre(base::cat("tunnel: the journal ", journalPath(),
                                    " belongs to network namespace net:[1], not this one (",
                                    networkWorld(), ") — left for its own helper")));
}

// While connected the tunnel follows the physical default route: to another gateway on another
// interface, the server's route moves, the DNS override goes with the network service, the
// firewall's rules are loaded again and the engine learns the interface.
TEST_F(TunnelTest, TheSessionFollowsTheDefaultRouteToAnotherNetwork) {
  session::Params p = sampleParams();
  p.killSwitch = true;
  p.allowLAN = false;
  ASSERT_OK(tunnel->Up(p));
  EXPECT_EQ(tunnel->NetState(), NetworkState::kUp);
  tools.clearCalls();
  engine->clearCalls();
  tools.add("route");
  tools.on("route", {"-n", "get", "default"}, says("    gateway: 10.0.0.1\n  interface: en10\n"));
  pulse();
  auto moved = [&] {
    return ::testing::Matches(::testing::Contains("net: session moved to 10.0.0.1 dev en10"))(
        netLines());
  };
  ASSERT_TRUE(eventually(moved, 5s)) << base::formatList(netLines());
  EXPECT_EQ(tunnel->NetState(), NetworkState::kUp);
  EXPECT_THAT(
      tools.allCallLines(),
      ElementsAre("route -n get default", "route -n delete -host 203.0.113.7 192.168.1.1",
                  "route -n delete -host 203.0.113.7 10.0.0.1",
                  "route -n add -host 203.0.113.7 10.0.0.1",
                  "networksetup -setdnsservers Wi-Fi 192.168.1.1 9.9.9.9",
                  "networksetup -listnetworkserviceorder",
                  "networksetup -getdnsservers USB 10/100/1000 LAN",
                  "networksetup -setdnsservers USB 10/100/1000 LAN 1.1.1.1 8.8.8.8",
                  "pfctl -a com.apple/quorvantis -f " + stateDir + "/killswitch.pf.conf"));
  EXPECT_THAT(engine->callList(), ElementsAre("SetPhysicalInterface en10"));
  EXPECT_THAT(netLines(), ::testing::Contains(
                              "net: physical default route 10.0.0.1 dev en10 (was 192.168.1.1 dev "
                              "en0) — moving the server's routes and the firewall"));
  std::ifstream in(journalPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr("\"phys_gw\":\"10.0.0.1\",\"phys_if\":\"en10\""));

  // Down takes away what is there now.
  tools.clearCalls();
  tunnel->Down();
  EXPECT_THAT(tools.callLines("route"), ::testing::Contains("-n delete -host 203.0.113.7 10.0.0.1"));
  EXPECT_THAT(tools.callLines("networksetup"),
              ElementsAre("-setdnsservers USB 10/100/1000 LAN 192.168.1.1 9.9.9.9"));
}

// The outside apps' group lives as long as the session: made at Up, admitting only while up,
// moved with the physical network, in the journal, and removed by Down or by the next helper.
TEST_F(TunnelTest, TheOutsideAppsGroupLivesAsLongAsTheSession) {
  outside = std::make_shared<FakeOutside>();
  tunnel = make();
  auto admitted = tunnel->AdmitOutside(42);
  ASSERT_FALSE(admitted.ok());
  EXPECT_NE(admitted.error().As<NotUp>(), nullptr);

  ASSERT_OK(tunnel->Up(sampleParams()));
  ASSERT_OK(tunnel->AdmitOutside(42));
  std::ifstream in(journalPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr("\"outside_group\":\"/cg/quorvantis-outside\""));

  tools.add("route");
  tools.on("route", {"-n", "get", "default"}, says("    gateway: 10.0.0.1\n  interface: en10\n"));
  pulse();
  auto moved = [&] {
    return ::testing::Matches(::testing::Contains("move 10.0.0.1 en10"))(outside->calls());
  };
  ASSERT_TRUE(eventually(moved, 5s)) << base::formatList(outside->calls());

  // A helper that died with the group in place: the next one removes it.
  std::string left = journalPath() + ".left";
  std::filesystem::copy_file(journalPath(), left);
  tunnel->Down();
  std::filesystem::rename(left, journalPath());
  auto next = make();
  EXPECT_THAT(outside->calls(),
              ElementsAre("apply 192.168.1.1 en0 dns ",
                          // The override's saved servers name the network's resolver.
                          "move 192.168.1.1 en0", "admit 42", "move 10.0.0.1 en10",
                          "remove /cg/quorvantis-outside", "remove /cg/quorvantis-outside"));
  EXPECT_FALSE(std::filesystem::exists(journalPath()));
}

// A link that goes down takes the default route and the server's route with it: the session
// waits without a network (nothing is run), and when the default route comes back through the
// same gateway the server's route is put back. A change that leaves the route in place moves
// nothing.
TEST_F(TunnelTest, WithoutANetworkTheSessionWaitsAndResumesWhenItComesBack) {
  ASSERT_OK(tunnel->Up(sampleParams()));
  tools.add("route", says("", "route: writing to routing socket: not in table\n", 1));
  tools.add("netstat", says(samples::kNetstatOffline));
  tools.clearCalls();
  pulse();
  ASSERT_TRUE(eventually([&] { return tunnel->NetState() == NetworkState::kNone; }, 5s));
  EXPECT_THAT(netLines(), ElementsAre("net: no physical default route (was 192.168.1.1 dev en0) — "
                                      "the session waits, the kill switch holds"));
  EXPECT_THAT(tools.allCallLines(), ElementsAre("route -n get default", "netstat -rn -f inet"));
  EXPECT_EQ(tunnel->State(), StateConnected);

  tools.add("route");
  tools.on("route", {"-n", "get", "default"}, says(samples::kRouteGetEn0));
  tools.add("netstat", says(samples::kNetstatPlain));
  tools.clearCalls();
  engine->clearCalls();
  pulse();
  ASSERT_TRUE(eventually([&] { return tunnel->NetState() == NetworkState::kUp; }, 5s));
  EXPECT_THAT(tools.callLines("route"),
              ElementsAre("-n get default", "-n get 203.0.113.7",
                          "-n delete -host 203.0.113.7 192.168.1.1",
                          "-n add -host 203.0.113.7 192.168.1.1"));
  EXPECT_THAT(tools.callLines("networksetup"), IsEmpty()) << "same interface, same service";
  EXPECT_THAT(engine->callList(), ElementsAre("SetPhysicalInterface en0"));

  tools.on("route", {"-n", "get", "203.0.113.7"},
           says("    gateway: 192.168.1.1\n  interface: en0\n"));
  tools.clearCalls();
  pulse();
  ASSERT_TRUE(eventually([&] { return tools.callLines("route").size() == 2; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(tools.callLines("route"), ElementsAre("-n get default", "-n get 203.0.113.7"));
  tunnel->Down();
  expectDown();
}

// A wake on the same network moves nothing but is handled like a change: one log line, the
// engine told, the server's route and the kill switch's rules applied again, nothing else run.
TEST_F(TunnelTest, AWakeAppliesTheSessionAgainWithOneLogLine) {
  session::Params p = sampleParams();
  p.killSwitch = true;
  ASSERT_OK(tunnel->Up(p));
  tools.clearCalls();
  engine->clearCalls();
  const size_t netBefore = netLines().size();
  wake(std::chrono::hours(8) + std::chrono::minutes(3));
  ASSERT_TRUE(eventually([&] {
    return tools.callLines("pfctl").size() == 1 && tunnel->NetState() == NetworkState::kUp;
  }, 5s)) << base::formatList(tools.allCallLines());
  EXPECT_THAT(engine->callList(), ElementsAre("Woke"));
  EXPECT_THAT(tools.allCallLines(),
              ElementsAre("route -n get default", "route -n delete -host 203.0.113.7 192.168.1.1",
                          "route -n add -host 203.0.113.7 192.168.1.1",
                          "pfctl -a com.apple/quorvantis -f " + stateDir + "/killswitch.pf.conf"));
  const auto lines = netLines();
  ASSERT_EQ(lines.size(), netBefore + 1) << base::formatList(lines);
  EXPECT_EQ(lines.back(),
            "net: the machine woke after 8h3m0s asleep — streams made ahead closed, the server's "
            "routes and the firewall applied again");
  tunnel->Down();
  expectDown();
}

// A default route without a gateway (PPP, mobile broadband): the server's route goes onto the
// interface itself.
TEST_F(TunnelTest, APointToPointDefaultRouteCarriesTheSession) {
  tools.add("route");
  tools.on("route", {"-n", "get", "default"}, says("   route to: default\n  interface: ppp0\n"));
  tools.add("netstat", says(samples::kNetstatOffline));
  tools.add("networksetup");
  tools.on("networksetup", {"-listnetworkserviceorder"},
           says("(1) PPPoE\n(Hardware Port: PPPoE, Device: ppp0)\n"));
  ASSERT_OK(tunnel->Up(sampleParams()));
  EXPECT_THAT(tunnelLines(), ::testing::Contains("tunnel: physical gateway (point-to-point) via ppp0"));
  EXPECT_THAT(tools.callLines("route"),
              ::testing::IsSupersetOf({"-n add -host 203.0.113.7 -interface ppp0"}));
  tools.clearCalls();
  tunnel->Down();
  EXPECT_THAT(tools.callLines("route"),
              ::testing::Contains("-n delete -host 203.0.113.7 -interface ppp0"));
}

// What the fake pfctl was last told to load: the rule file and <direct>'s table file beside it
// (both are removed once loaded).
struct PfLoads {
  explicit PfLoads(FakeTools& tools) : dir(tools.bin().parent_path()) {
    FakeReply r;
    r.run = "cp \"$4\" '" + (dir / "rules").string() + "'; rm -f '" + (dir / "table").string() +
            "'; t=\"$(dirname \"$4\")/killswitch.direct\"; [ ! -e \"$t\" ] || cp \"$t\" '" +
            (dir / "table").string() + "'";
    tools.on("pfctl", {"-a", "com.apple/quorvantis", "-f"}, r);
  }
  std::string rules() const { return read(dir / "rules"); }
  std::string table() const { return read(dir / "table"); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
};

std::string openGate(session::DirectGate& gate, const char* address, uint16_t port) {
  std::promise<std::string> answer;
  gate.Open(*base::ipv4Value(address), port,
            [&](base::Status st) { answer.set_value(st.ok() ? "ok" : st.error().message()); });
  auto f = answer.get_future();
  return f.wait_for(10s) == std::future_status::ready ? f.get() : "no answer";
}

// The bypass rules' direct flows with the kill switch: the engine is given the firewall's gate;
// the network's own resolver (DHCP's, as scutil shows it before the override) is let through
// before the override takes effect; an address a dial goes to directly is added first; a rule
// change loads the rules again with it; another network on the same interface has its resolver
// read again (from the DHCP lease, the override's own servers left out); Down takes it all away.
TEST_F(TunnelTest, DirectFlowsPassTheKillSwitchByTheirDestination) {
  tools.add("networksetup");
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  tools.on("networksetup", {"-getdnsservers"}, says(samples::kNoDNSServers));
  tools.add("scutil", says(samples::kScutilDNS));
  tools.add("ipconfig", says(samples::kIpconfigDNS));
  PfLoads pf(tools);
  session::Params p = sampleParams();
  p.killSwitch = true;
  p.bypass.domains = {"ru"};
  p.bypass.networks = {"77.88.0.0/18"};
  ASSERT_OK(tunnel->Up(p));

  std::shared_ptr<session::DirectGate> gate = engine->directGate();
  ASSERT_NE(gate, nullptr);
  EXPECT_THAT(engine->networkResolvers(), ElementsAre("192.168.1.1", "192.168.1.2"));
  const std::string load = "pfctl -a com.apple/quorvantis -f " + stateDir + "/killswitch.pf.conf";
  const auto lines = tools.allCallLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("networksetup -getdnsservers Wi-Fi", "scutil --dns", load,
                          "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8"));
  EXPECT_THAT(pf.rules(), ::testing::HasSubstr(
                              "table <direct_dns> persist { 192.168.1.1, 192.168.1.2 }\n"));
  EXPECT_EQ(pf.table(), "77.88.0.0/18\n");

  tools.clearCalls();
  EXPECT_EQ(openGate(*gate, "77.88.1.1", 443), "ok");
  EXPECT_EQ(openGate(*gate, "93.184.216.34", 443), "ok");
  EXPECT_THAT(tools.callLines("pfctl"),
              ElementsAre("-a com.apple/quorvantis -t direct -T add 93.184.216.34"));

  tools.clearCalls();
  engine->clearCalls();
  session::Bypass more = p.bypass;
  more.networks.push_back("5.255.255.0/24");
  ASSERT_OK(tunnel->SetBypass(more));
  EXPECT_THAT(engine->callList(), ElementsAre("SetBypass 1 2 0 0"));
  EXPECT_THAT(tools.callLines("pfctl"), ElementsAre("-a com.apple/quorvantis -f " + stateDir +
                                                    "/killswitch.pf.conf"));
  EXPECT_EQ(pf.table(), "5.255.255.0/24\n77.88.0.0/18\n93.184.216.34\n");

  tools.add("scutil", says(samples::kScutilDNSOverridden));
  tools.add("route");
  tools.on("route", {"-n", "get", "default"}, says("    gateway: 192.168.7.254\n  interface: en0\n"));
  tools.clearCalls();
  pulse();
  ASSERT_TRUE(eventually(
      [&] { return engine->networkResolvers() == std::vector<std::string>{"192.168.7.1"}; }, 5s))
      << base::formatList(engine->networkResolvers());
  EXPECT_THAT(pf.rules(), ::testing::HasSubstr("table <direct_dns> persist { 192.168.7.1 }\n"));
  EXPECT_THAT(tools.callLines("ipconfig"), ElementsAre("getoption en0 domain_name_server"));

  tools.clearCalls();
  tunnel->Down();
  EXPECT_THAT(tools.callLines("pfctl"), ElementsAre("-a com.apple/quorvantis -F all", "-X 4242"));
  EXPECT_EQ(openGate(*gate, "203.0.113.9", 443), "ok");
  EXPECT_EQ(tools.callLines("pfctl").size(), 2u);  // nothing loaded: nothing to add
}

// A move to another interface puts the DNS override on that network's service, which reads that
// network's resolvers before the override takes effect: once, and from the system's own view.
TEST_F(TunnelTest, AMoveToAnotherInterfaceReadsItsResolversWithTheOverride) {
  tools.add("networksetup");
  tools.on("networksetup", {"-listnetworkserviceorder"}, says(samples::kServiceOrder));
  tools.on("networksetup", {"-getdnsservers"}, says(samples::kNoDNSServers));
  tools.add("scutil", says(samples::kScutilDNS));
  tools.add("ipconfig", says(samples::kIpconfigDNS));
  session::Params p = sampleParams();
  p.killSwitch = true;
  p.allowLAN = false;
  p.bypass.domains = {"ru"};
  ASSERT_OK(tunnel->Up(p));
  ASSERT_THAT(engine->networkResolvers(), ElementsAre("192.168.1.1", "192.168.1.2"));
  tools.clearCalls();
  tools.add("route");
  tools.on("route", {"-n", "get", "default"}, says("    gateway: 10.0.5.1\n  interface: en10\n"));
  pulse();
  ASSERT_TRUE(eventually(
      [&] { return engine->networkResolvers() == std::vector<std::string>{"10.0.5.1"}; }, 5s))
      << base::formatList(engine->networkResolvers());
  auto moved = [&] {
    return ::testing::Matches(::testing::Contains("net: session moved to 10.0.5.1 dev en10"))(
        netLines());
  };
  ASSERT_TRUE(eventually(moved, 5s));
  EXPECT_THAT(tools.callLines("scutil"), ElementsAre("--dns"));
  EXPECT_THAT(tools.callLines("ipconfig"), IsEmpty());
  const auto calls = tools.allCallLines();
  auto at = [&](const std::string& l) { return std::find(calls.begin(), calls.end(), l); };
  EXPECT_LT(at("scutil --dns"),
            at("networksetup -setdnsservers USB 10/100/1000 LAN 1.1.1.1 8.8.8.8"));
}

// A session that goes down with its kill switch held (for a restore) takes its direct
// destinations with it: while held, nothing goes direct.
TEST_F(TunnelTest, AHeldKillSwitchLetsNothingDirect) {
  PfLoads pf(tools);
  session::Params p = sampleParams();
  p.killSwitch = true;
  p.allowLAN = false;
  p.bypass.domains = {"ru"};
  p.bypass.networks = {"77.88.0.0/18"};
  ASSERT_OK(tunnel->Up(p));
  ASSERT_EQ(openGate(*engine->directGate(), "93.184.216.34", 443), "ok");
  EXPECT_THAT(pf.rules(), ::testing::HasSubstr("<direct_dns>"));
  tools.clearCalls();
  tunnel->Suspend();
  EXPECT_TRUE(tunnel->Blocked());
  EXPECT_THAT(tools.callLines("pfctl"),
              ElementsAre("-a com.apple/quorvantis -f " + stateDir + "/killswitch.pf.conf"));
  EXPECT_THAT(pf.rules(), ::testing::HasSubstr("block drop out quick all\n"));
  EXPECT_THAT(pf.rules(), ::testing::Not(::testing::HasSubstr("direct_dns")));
  EXPECT_EQ(pf.table(), "");
}

// Without the kill switch the engine dials at once; the guards let only the queries for the
// bypassed names out to the network's resolver (here the servers set by hand), and only while
// some name is sent direct.
TEST_F(TunnelTest, WithoutTheKillSwitchTheGuardsLetOnlyTheResolverThrough) {
  PfLoads pf(tools);
  session::Params p = sampleParams();
  p.bypass.domains = {"ru"};
  ASSERT_OK(tunnel->Up(p));
  EXPECT_EQ(engine->directGate(), nullptr);
  EXPECT_THAT(engine->networkResolvers(), ElementsAre("192.168.1.1", "9.9.9.9"));
  EXPECT_THAT(pf.rules(),
              ::testing::HasSubstr("table <direct_dns> persist { 192.168.1.1, 9.9.9.9 }\n"));
  EXPECT_THAT(pf.rules(), ::testing::Not(::testing::HasSubstr("<direct>")));

  session::Bypass networksOnly;
  networksOnly.networks = {"77.88.0.0/18"};
  tools.clearCalls();
  ASSERT_OK(tunnel->SetBypass(networksOnly));
  EXPECT_EQ(tools.callLines("pfctl").size(), 1u);
  EXPECT_THAT(pf.rules(), ::testing::Not(::testing::HasSubstr("direct_dns")));
  // Networks alone change nothing the guards hold.
  tools.clearCalls();
  networksOnly.networks.push_back("5.255.255.0/24");
  ASSERT_OK(tunnel->SetBypass(networksOnly));
  EXPECT_THAT(tools.callLines("pfctl"), IsEmpty());
}

}  // namespace
}  // namespace tunnel
