// The Linux tunnel for real, inside network namespaces made here: the TUN device, the routes and
// resolv.conf work of the network layer, and a whole Tunnel moving packets. Each outer test builds
// a namespace, runs an inner test of this same binary in it through `ip netns exec` (which also
// mounts the namespace's own resolv.conf over /etc/resolv.conf), and compares the namespace
// before and after. The host's own routes, DNS and interfaces are never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <thread>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/run.h"
#include "netns.h"
#include "status_assertions.h"
#include "test_files.h"
#include "tunnel/device/test_tcp4.h"
#include "tunnel/device/tun_offload.h"
#include "tunnel/hostnet/net_linux.h"
#include "tunnel/session/tunnel.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kInnerEnv[] = "QV_NETNS_INNER";

base::RunOutput quiet(const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = 10s) {
  base::RunOptions o;
  o.limit = limit;
  o.log = [](std::string_view) {};
  return base::run(name, args, o);
}

// A tunnel's dependencies: the platform's own device and resolver, with `network` (null: the
// platform's) and the given log and crash-journal folder.
Tunnel::Deps depsOf(std::shared_ptr<session::Engine> engine, base::Logger log, std::string stateDir,
                    std::shared_ptr<Network> network = nullptr) {
  Tunnel::Deps d;
  d.engine = std::move(engine);
  d.network = std::move(network);
  d.log = std::move(log);
  d.stateDir = std::move(stateDir);
  return d;
}

std::string must(const std::string& name, const std::vector<std::string>& args) {
  auto r = quiet(name, args);
  EXPECT_FALSE(r.err) << name << " " << base::formatList(args) << ": " << base::errText(r.err)
                      << "\n" << r.output;
  return r.output;
}


// ---------------------------------------------------------------------------------------------
// Outer side: namespaces and snapshots.

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInnerEnv)) GTEST_SKIP() << "outer test";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (auto [made, prefix] : {std::pair{&host, "qvtun"}, std::pair{&rtr, "qvrtr"}}) {
      auto r = testsupport::Netns::make(prefix);
      ASSERT_OK(r);
      *made = std::move(r.value());
    }
    ns = host.name();
    etc = host.etcDir();
    auto linked = testsupport::vethPair(host, "eth0", rtr, "eth0");
    ASSERT_OK(linked);
    using Step = std::pair<const testsupport::Netns*, std::vector<std::string>>;
    for (const auto& [side, args] : std::vector<Step>{
             {&host, {"addr", "add", "10.77.0.2/24", "dev", "eth0"}},
             {&host, {"link", "set", "eth0", "up"}},
             {&rtr, {"addr", "add", "10.77.0.1/24", "dev", "eth0"}},
             {&rtr, {"link", "set", "eth0", "up"}},
             {&host, {"route", "add", "default", "via", "10.77.0.1"}}}) {
      auto st = side->ip(args);
      ASSERT_OK(st);
    }
    // No final line feed: the restore must give back exactly these bytes.
    resolvConf = base::cat("# ", ns, " resolv.conf\nnameserver 10.77.0.1\nsearch test.internal");
    auto written = host.writeEtc("resolv.conf", resolvConf);
    ASSERT_OK(written);
  }

  // Both namespaces, with /etc/netns/NS, are removed when the test ends.
  void TearDown() override {
    host.remove();
    rtr.remove();
  }

  struct Snapshot {
    // IPv4 only: link-local IPv6 addresses change state by themselves (duplicate detection).
    std::string routes, addrs, links, resolv;
    bool operator==(const Snapshot&) const = default;
    // A failed comparison shows the texts, not the object's bytes.
    friend void PrintTo(const Snapshot& s, std::ostream* os) {
      *os << "\nroutes:\n" << s.routes << "addrs:\n" << s.addrs << "links:\n" << s.links
          << "resolv.conf:\n" << s.resolv << "\n";
    }
  };
  Snapshot snapshot() {
    std::string links = settledLinks();
    return Snapshot{must("ip", {"-n", ns, "-4", "route", "show", "table", "all"}),
                    must("ip", {"-n", ns, "-4", "-o", "addr", "show"}), links,
                    testsupport::readFile(etc / "resolv.conf")};
  }

  // The kernel sets a link's operational state some time after its flags change (a link just
  // set up, or one that just lost its carrier), so a snapshot taken at once could see a state
  // that is still moving. The links once every state agrees with its flags: up with a carrier is
  // UP (UNKNOWN for links that report none, such as lo), anything else is DOWN (LOWERLAYERDOWN
  // for a veth whose peer is down).
  std::string settledLinks() {
    std::string out;
    for (int i = 0; i < 200; ++i) {
      out = linkLines(must("ip", {"-n", ns, "-o", "link", "show"}));
      if (linksSettled(out)) return out;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "links did not settle:\n" << out;
    return out;
  }
  // Only the links themselves: while another test's namespace is being removed, `ip` also
  // prints "Error: Peer netns reference is invalid." for a veth whose peer it can no longer name.
  static std::string linkLines(const std::string& text) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) kept += line + "\n";
    }
    return kept;
  }
  static bool linksSettled(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto open = line.find('<'), close = line.find('>');
      auto at = line.find(" state ");
      if (open == std::string::npos || close == std::string::npos || at == std::string::npos) {
        continue;
      }
      std::string flags = base::cat(",", line.substr(open + 1, close - open - 1), ",");
      std::string state = line.substr(at + 7, line.find(' ', at + 7) - at - 7);
      bool up = flags.find(",UP,") != std::string::npos;
      bool carrier = flags.find(",LOWER_UP,") != std::string::npos;
      bool settled = up && carrier ? (state == "UP" || state == "UNKNOWN")
                                   : (state == "DOWN" || state == "LOWERLAYERDOWN");
      if (!settled) return false;
    }
    return true;
  }

  // Runs the inner test `name` of this binary inside the namespace.
  void inner(const std::string& name) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &self), 0);
    // Tells the inner side what to expect: the size of the namespace's resolv.conf, and the
    // network namespace it must not be in.
    std::string expect = base::cat(resolvConf.size(), ":", self.st_ino);
    auto r = quiet("ip",
                   {"netns", "exec", ns, "env", base::cat(kInnerEnv, "=", expect), exe,
                    "--gtest_filter=Inner." + name, "--gtest_color=no"},
                   60s);
    EXPECT_FALSE(r.err) << "inner test " << name << ": " << base::errText(r.err) << "\n"
                        << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << "the inner test did not pass";
  }

  testsupport::Netns host, rtr;
  std::string ns;  // the name of `host`
  fs::path etc;
  std::string resolvConf;
};

TEST_F(NetnsTest, ApplyAndRevertLeaveTheNamespaceAsItWas) {
  Snapshot before = snapshot();
  inner("ApplyRevert");
  Snapshot after = snapshot();
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_EQ(after.addrs, before.addrs);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.resolv, resolvConf);
}

TEST_F(NetnsTest, TunnelCarriesPacketsAndDownRestoresEverything) {
  Snapshot before = snapshot();
  inner("TunnelEcho");
  EXPECT_EQ(snapshot(), before);
  // The same with the pumps as tasks on the engine's own event loop.
  inner("TunnelEchoOnEngineLoop");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NetnsTest, AnotherVPNIsRefusedAndNothingChanges) {
  must("ip", {"-n", ns, "tuntap", "add", "dev", "tun7", "mode", "tun"});
  must("ip", {"-n", ns, "link", "set", "tun7", "up"});
  must("ip", {"-n", ns, "route", "replace", "default", "dev", "tun7"});
  must("ip", {"-n", ns, "route", "add", "default", "via", "10.77.0.1", "metric", "100"});
  Snapshot before = snapshot();
  inner("OtherVPN");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NetnsTest, AKilledSessionIsRevertedByTheNextTunnel) {
  Snapshot before = snapshot();
  inner("KilledWhileConnected");
  EXPECT_EQ(snapshot(), before);
}

// The physical network changes under a connected session: the link goes down (the session
// waits) and comes back with its default route, the default route moves to a second router on
// another link, then to a point-to-point link; each time the server's route follows. A session
// also comes up on a point-to-point default route alone.
TEST_F(NetnsTest, TheSessionFollowsTheNetwork) {
  auto r = testsupport::Netns::make("qvrt2");
  ASSERT_OK(r);
  testsupport::Netns rtr2 = std::move(r.value());
  auto linked = testsupport::vethPair(host, "eth1", rtr2, "eth0");
  ASSERT_OK(linked);
  must("ip", {"-n", ns, "addr", "add", "10.78.0.2/24", "dev", "eth1"});
  must("ip", {"-n", ns, "link", "set", "eth1", "up"});
  must("ip", {"-n", rtr2.name(), "addr", "add", "10.78.0.1/24", "dev", "eth0"});
  must("ip", {"-n", rtr2.name(), "link", "set", "eth0", "up"});
  Snapshot before = snapshot();
  inner("FollowsTheNetwork");
  EXPECT_EQ(snapshot(), before);
  rtr2.remove();
}

// Something rewrites the resolver file while connected: the override is back within 5 s with
// the new file's search and options lines, and after disconnect the new file stays.
TEST_F(NetnsTest, ARewrittenResolverFileIsOverriddenAgainAndStays) {
  inner("ResolverFileRewritten");
  EXPECT_EQ(testsupport::readFile(etc / "resolv.conf"), "nameserver 10.77.0.1\nsearch moved.internal\noptions ndots:3\n");
}

TEST_F(NetnsTest, TheHelpersToolsComeFromTheSystemsFolders) { inner("SystemToolsIgnoreThePATH"); }

TEST_F(NetnsTest, TunDeviceReadsWritesAndCloses) {
  Snapshot before = snapshot();
  inner("TunDevice");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NetnsTest, TunDeviceTellsWhichChecksumsTheKernelVouchedFor) {
  Snapshot before = snapshot();
  inner("ChecksumFlags");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NetnsTest, TunDeviceCarriesLargeTcpSegmentsBothWays) {
  Snapshot before = snapshot();
  inner("TcpOffload");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NetnsTest, GatheredSegmentsLeaveTheDeviceCutAndWithWholeChecksums) {
  Snapshot before = snapshot();
  inner("GatheredSegments");
  EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------------------------------------
// Inner side: runs inside the namespace.

class Inner : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* want = std::getenv(kInnerEnv);
    if (!want) GTEST_SKIP() << "runs inside a namespace made by the outer tests";
    // Refuse to touch anything unless this really is a namespace of ours: another network
    // namespace than the outer test's, and the namespace's own resolv.conf in place.
    std::string expect = want;
    size_t colon = expect.find(':');
    ASSERT_NE(colon, std::string::npos);
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &self), 0);
    ASSERT_NE(std::to_string(self.st_ino), expect.substr(colon + 1))
        << "not in a separate network namespace";
    std::string conf = testsupport::readFile("/etc/resolv.conf");
    ASSERT_EQ(std::to_string(conf.size()), expect.substr(0, colon));
    ASSERT_EQ(conf.rfind("# qvtun", 0), 0u) << "not the namespace's resolv.conf";
    std::string tmpl = (fs::temp_directory_path() / "qv-netns-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    stateDir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!stateDir.empty()) fs::remove_all(stateDir, ec);
  }
  std::string stateDir;
  base::Logger log = [](std::string_view t) { std::cerr << t << "\n"; };
};

std::string ipOut(const std::vector<std::string>& args) { return must("ip", args); }

// A UDP socket bound to any port; answers must come back within the limit.
struct UDPSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UDPSocket() {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPSocket() { ::close(fd); }
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  bool sendTo(const std::string& ip, uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  std::string recvFrom(std::string* from = nullptr) {
    char buf[2048];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return "<timeout>";
    if (from) {
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      *from = base::cat(ip, ":", ntohs(a.sin_port));
    }
    return std::string(buf, static_cast<size_t>(n));
  }
};

// Turns an IPv4 UDP packet into its answer by swapping addresses and ports. Swapping keeps both
// checksums valid, since they are sums over the same words.
bool swapUDP(std::vector<uint8_t>& p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
  size_t ihl = (p[0] & 0x0f) * 4u;
  if (p.size() < ihl + 8) return false;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  for (int i = 0; i < 2; ++i) std::swap(p[ihl + i], p[ihl + 2 + i]);
  return true;
}

// Sums an IPv4 UDP packet's checksum afresh: one the kernel vouched for may still be partial.
void resumUDP(std::vector<uint8_t>& p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return;
  const size_t ihl = (p[0] & 0x0f) * 4u;
  if (p.size() < ihl + 8) return;
  const size_t len = p.size() - ihl;
  uint8_t ph[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 17, static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(len)};
  std::memcpy(ph, p.data() + 12, 8);
  p[ihl + 6] = p[ihl + 7] = 0;
  uint64_t sum = tunnel::offload::addSum(std::span<const uint8_t>(p).subspan(ihl),
                                         tunnel::offload::addSum(ph));
  uint16_t c = static_cast<uint16_t>(~tunnel::offload::foldSum(sum));
  if (c == 0) c = 0xffff;
  std::memcpy(p.data() + ihl + 6, &c, 2);
}

class EchoEngine;

// The echo engine's event loop, served by a thread of the test: its batch wait is a timer.
class EchoLoop : public session::EngineLoop {
 public:
  EchoLoop(session::Engine& engine, asio::io_context& io) : engine_(engine), io_(io) {}
  asio::any_io_executor Executor() override { return io_.get_executor(); }
  asio::awaitable<base::Status> WriteToStack(std::span<const uint8_t> packet,
                                             bool checksumTrusted) override {
    ++onLoop;
    if (checksumTrusted) ++trusted;
    if (!checksumTrusted) co_return engine_.WriteToStack(packet);
    std::vector<uint8_t> p(packet.begin(), packet.end());
    resumUDP(p);
    co_return engine_.WriteToStack(p);
  }
  asio::awaitable<base::Status> ReadFromStackBatch(std::vector<uint8_t>& block) override;

  std::atomic<int> onLoop{0};  // packets handed over by a task on the loop
  std::atomic<int> trusted{0};  // of them, with a checksum the device vouched for

 private:
  session::Engine& engine_;
  asio::io_context& io_;
};

// An engine that answers every UDP datagram with itself, from the address it was sent to.
class EchoEngine : public session::Engine {
 public:
  base::Status Start(const session::Params&, const std::vector<std::string>&) override {
    running = true;
    return base::ok();
  }
  void SetAdBlock(bool) override {}
  void SetDNSServers(const std::vector<std::string>&) override {}
  void Stop() override { running = false; }
  bool IsRunning() override { return running; }
  base::Status WriteToStack(std::span<const uint8_t> packet) override {
    if (!running) return base::Error("not running");
    std::vector<uint8_t> p(packet.begin(), packet.end());
    if (!swapUDP(p)) return base::ok();
    std::lock_guard<std::mutex> lock(mu);
    out.push_back(std::move(p));
    cv.notify_all();
    return base::ok();
  }
  void ReadFromStackBatch(std::vector<uint8_t>& block) override {
    block.clear();
    std::unique_lock<std::mutex> lock(mu);
    if (!running) return;
    cv.wait_for(lock, 2ms, [&] { return !out.empty(); });
    while (!out.empty() && block.size() < 65536) {
      auto& p = out.front();
      block.push_back(static_cast<uint8_t>(p.size() >> 8));
      block.push_back(static_cast<uint8_t>(p.size()));
      block.insert(block.end(), p.begin(), p.end());
      out.pop_front();
    }
  }
  std::string Stats() override { return "{\"running\":true}"; }
  std::shared_ptr<session::EngineLoop> Loop() override { return running ? loop : nullptr; }

  // Set by a test that wants the pumps on an event loop.
  std::shared_ptr<session::EngineLoop> loop;

  // Takes the answers queued now, without waiting; false once stopped.
  bool takeQueued(std::vector<uint8_t>& block) {
    block.clear();
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return false;
    while (!out.empty() && block.size() < 65536) {
      auto& p = out.front();
      block.push_back(static_cast<uint8_t>(p.size() >> 8));
      block.push_back(static_cast<uint8_t>(p.size()));
      block.insert(block.end(), p.begin(), p.end());
      out.pop_front();
    }
    return true;
  }

 private:
  std::atomic<bool> running{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> out;
};

TEST_F(Inner, ApplyRevert) {
  auto dev = createTUN("utun", 1400);
  ASSERT_OK(dev);
  auto name = (*dev)->Name();
  ASSERT_OK(name);
  EXPECT_EQ(*name, "utun0");

  LinuxNetOptions netOptions;
  netOptions.log = log;
  LinuxNetwork net(netOptions);
  EXPECT_EQ(net.detectOtherVPN(), "");
  auto gw = net.defaultGateway();
  ASSERT_OK(gw);
  EXPECT_EQ(gw->gateway, "10.77.0.1");
  EXPECT_EQ(gw->ifName, "eth0");

  NetConfig c{*name,
              kTunIP,
              kTunPeer,
              kTunMask,
              1400,
              {"1.1.1.1", "8.8.8.8"},
              {"203.0.113.7", "198.51.100.9"},
              gw->gateway,
              gw->ifName};
  auto st = net.applyNetwork(c);
  ASSERT_OK(st);

  std::string routes = ipOut({"-4", "route", "show", "table", "main"});
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 dev utun0"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 dev utun0"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.7 via 10.77.0.1 dev eth0"));
  EXPECT_THAT(routes, HasSubstr("198.51.100.9 via 10.77.0.1 dev eth0"));
  EXPECT_THAT(routes, HasSubstr("default via 10.77.0.1 dev eth0"));
  EXPECT_THAT(ipOut({"-4", "route", "get", "9.9.9.9"}), HasSubstr("dev utun0 src 10.66.66.2"));
  EXPECT_THAT(ipOut({"-4", "route", "get", "203.0.113.7"}), HasSubstr("via 10.77.0.1 dev eth0"));
  EXPECT_THAT(ipOut({"-4", "addr", "show", "dev", "utun0"}),
              HasSubstr("inet 10.66.66.2 peer 10.66.66.1/32"));
  EXPECT_THAT(ipOut({"link", "show", "dev", "utun0"}), HasSubstr("mtu 1400"));
  EXPECT_EQ(testsupport::readFile("/etc/resolv.conf"),
            "# Set by the Quorvantis helper while connected; put back on disconnect.\n"
            "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch test.internal\n");

  net.revertNetwork(c);
  routes = ipOut({"-4", "route", "show", "table", "main"});
  EXPECT_THAT(routes, ::testing::Not(HasSubstr("0.0.0.0/1")));
  EXPECT_THAT(routes, ::testing::Not(HasSubstr("203.0.113.7")));
  (*dev)->Close();
}

asio::awaitable<base::Status> EchoLoop::ReadFromStackBatch(std::vector<uint8_t>& block) {
  auto& echo = static_cast<EchoEngine&>(engine_);
  if (!echo.takeQueued(block)) co_return base::Error("EOF");
  if (block.empty()) {
    asio::steady_timer t(io_, 2ms);
    co_await t.async_wait(asio::use_awaitable);
    if (!echo.takeQueued(block)) co_return base::Error("EOF");
  }
  co_return base::ok();
}

void tunnelEcho(const std::shared_ptr<EchoEngine>& engine, const base::Logger& log,
                const std::string& stateDir) {
  auto t = Tunnel::New(depsOf(engine, log, stateDir));
  session::Params p;
  p.host = "203.0.113.7";
  p.port = 443;
  p.mtu = 1400;
  p.dns = {"9.9.9.9"};
  auto st = t->Up(p);
  ASSERT_OK(st);
  EXPECT_EQ(t->State(), StateConnected);
  EXPECT_THAT(testsupport::readFile("/etc/resolv.conf"), HasSubstr("nameserver 9.9.9.9\n"));
  EXPECT_THAT(ipOut({"-4", "route", "show"}), HasSubstr("203.0.113.7 via 10.77.0.1 dev eth0"));

  // Out through the half-default route into the device, through the pumps and the engine,
  // and back in as the answer.
  UDPSocket s;
  std::string from;
  size_t sent = 0;
  for (const char* dst : {"10.200.0.1", "151.101.1.1"}) {
    std::string payload = base::cat("hello ", dst);
    ASSERT_TRUE(s.sendTo(dst, 7, payload));
    sent += 28 + payload.size();
    EXPECT_EQ(s.recvFrom(&from), payload);
    EXPECT_EQ(from, base::cat(dst, ":7"));
  }
  // The kernel may send more than our datagrams into the device (nothing else here), so at least.
  // The pump from the stack counts after its write to the device returns, which can be just after the
  // app has read the answer: wait for the counter, within a bound.
  auto c = t->Counters();
  for (int i = 0; i < 200 && c.rxBytes < sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c = t->Counters();
  }
  EXPECT_GE(c.txBytes, sent);
  EXPECT_GE(c.rxBytes, sent);
  EXPECT_EQ(t->Stats(), "{\"running\":true}");

  t->Down();
  EXPECT_EQ(t->State(), StateDisconnected);
  EXPECT_EQ(t->Stats(), "");
  EXPECT_EQ(t->Counters().rxBytes, c.rxBytes);
  // Gone with Down: no pump still holds the device open.
  EXPECT_TRUE(quiet("ip", {"link", "show", "dev", "utun0"}).err.has_value());
}

TEST_F(Inner, TunnelEcho) { tunnelEcho(std::make_shared<EchoEngine>(), log, stateDir); }

TEST_F(Inner, TunnelEchoOnEngineLoop) {
  auto engine = std::make_shared<EchoEngine>();
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto loop = std::make_shared<EchoLoop>(*engine, io);
  engine->loop = loop;
  tunnelEcho(engine, log, stateDir);
  // Both datagrams went through tasks on the loop, not through pump threads.
  EXPECT_GE(loop->onLoop.load(), 2);
  work.reset();
  runner.join();
}

// A child process brings the session up and is killed with SIGKILL, so nothing of its own
// tear-down runs: once connected, and once just before each step of the bring-up that would
// change the machine. What it left behind stays until a new Tunnel over the same state folder is
// made, which puts it back; the namespace must then be exactly as before.
TEST_F(Inner, KilledWhileConnected) {
  const std::string resolvBefore = testsupport::readFile("/etc/resolv.conf");
  const std::string routesBefore = ipOut({"-4", "route", "show", "table", "all"});
  // Runs Up in a child that kills itself before step `killAt` (0: never, it stays connected
  // until killed). Gives whether Up finished and the steps the child reached.
  auto killedUp = [&](int killAt, std::vector<std::string>* steps) -> bool {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::close(ready[0]);
      int step = 0;
      LinuxNetOptions o;
      o.log = [](std::string_view) {};
      o.beforeStep = [&](const std::string& name) {
        std::string line = name + "\n";
        (void)!::write(ready[1], line.data(), line.size());
        if (++step == killAt) ::raise(SIGKILL);
      };
      auto t = Tunnel::New(depsOf(std::make_shared<EchoEngine>(), o.log, stateDir,
                                  std::make_shared<LinuxNetwork>(o)));
      session::Params p;
      p.host = "203.0.113.7";
      p.port = 443;
      p.dns = {"9.9.9.9"};
      std::string done = t->Up(p).ok() ? "up\n" : "failed\n";
      (void)!::write(ready[1], done.data(), done.size());
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string got;
    char buf[512];
    auto until = std::chrono::steady_clock::now() + 30s;
    while (got.find("up\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd w{ready[0], POLLIN, 0};
      if (::poll(&w, 1, 1000) != 1) continue;
      ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n <= 0) break;  // the child is gone
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::istringstream lines(got);
    for (std::string l; std::getline(lines, l);) steps->push_back(l);
    return !steps->empty() && steps->back() == "up";
  };
  auto recoverAndCompare = [&](const std::string& when) {
    auto next = Tunnel::New(depsOf(std::make_shared<EchoEngine>(), log, stateDir));
    EXPECT_EQ(testsupport::readFile("/etc/resolv.conf"), resolvBefore) << when;
    EXPECT_EQ(ipOut({"-4", "route", "show", "table", "all"}), routesBefore) << when;
    EXPECT_FALSE(fs::exists(fs::path(stateDir) / "session.journal")) << when;
  };

  std::vector<std::string> steps;
  ASSERT_TRUE(killedUp(0, &steps)) << "the child did not come up";
  steps.pop_back();  // "up"
  ASSERT_GE(steps.size(), 5u);
  // What the dead session left behind.
  EXPECT_THAT(testsupport::readFile("/etc/resolv.conf"), HasSubstr("nameserver 9.9.9.9\n"));
  EXPECT_THAT(ipOut({"-4", "route", "show"}), HasSubstr("203.0.113.7 via 10.77.0.1 dev eth0"));
  ASSERT_TRUE(fs::exists(fs::path(stateDir) / "session.journal"));
  recoverAndCompare("after a kill while connected");

  for (size_t k = 1; k <= steps.size(); ++k) {
    std::vector<std::string> reached;
    EXPECT_FALSE(killedUp(static_cast<int>(k), &reached)) << "not killed at step " << k;
    recoverAndCompare("after a kill before " + steps[k - 1]);
  }
}

// Waits (bounded) until `pred` holds; gives whether it did.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

session::Params echoParams() {
  session::Params p;
  p.host = "203.0.113.7";
  p.port = 443;
  p.dns = {"9.9.9.9"};
  return p;
}

TEST_F(Inner, FollowsTheNetwork) {
  auto t = Tunnel::New(depsOf(std::make_shared<EchoEngine>(), log, stateDir));
  ASSERT_OK(t->Up(echoParams()));
  auto serverRoute = [] { return ipOut({"-4", "route", "show", "203.0.113.7/32"}); };
  EXPECT_THAT(serverRoute(), HasSubstr("203.0.113.7 via 10.77.0.1 dev eth0"));

  // A link flap takes the default route and the server's route with it.
  ipOut({"link", "set", "eth0", "down"});
  EXPECT_TRUE(within(10s, [&] { return t->NetState() == NetworkState::kNone; }));
  EXPECT_EQ(t->State(), StateConnected);
  ipOut({"link", "set", "eth0", "up"});
  ipOut({"route", "add", "default", "via", "10.77.0.1", "dev", "eth0"});
  EXPECT_TRUE(within(10s, [&] {
    return t->NetState() == NetworkState::kUp &&
           serverRoute().find("via 10.77.0.1 dev eth0") != std::string::npos;
  })) << serverRoute();
  // Still carried through the tunnel.
  UDPSocket s;
  ASSERT_TRUE(s.sendTo("10.200.0.1", 7, "after the flap"));
  EXPECT_EQ(s.recvFrom(), "after the flap");

  // The default route moves to a second router.
  ipOut({"route", "replace", "default", "via", "10.78.0.1", "dev", "eth1"});
  EXPECT_TRUE(within(10s, [&] {
    return serverRoute() == "203.0.113.7 via 10.78.0.1 dev eth1 \n";
  })) << serverRoute();

  // And to a point-to-point link.
  // (A veth pair stands in for the PPP link: a default route straight onto a device.)
  ipOut({"link", "add", "ppp0", "type", "veth", "peer", "name", "ppp0peer"});
  ipOut({"link", "set", "ppp0peer", "up"});
  ipOut({"link", "set", "ppp0", "up"});
  ipOut({"route", "replace", "default", "dev", "ppp0"});
  EXPECT_TRUE(within(10s, [&] { return serverRoute() == "203.0.113.7 dev ppp0 scope link \n"; }))
      << serverRoute();
  t->Down();
  EXPECT_EQ(serverRoute(), "");

  // A session comes up on the point-to-point default route alone.
  ASSERT_OK(t->Up(echoParams()));
  EXPECT_EQ(serverRoute(), "203.0.113.7 dev ppp0 scope link \n");
  t->Down();
  EXPECT_EQ(serverRoute(), "");
  ipOut({"link", "del", "ppp0"});
  ipOut({"route", "replace", "default", "via", "10.77.0.1", "dev", "eth0"});
}

TEST_F(Inner, ResolverFileRewritten) {
  const std::string marker =
      "# Set by the Quorvantis helper while connected; put back on disconnect.\n";
  auto t = Tunnel::New(depsOf(std::make_shared<EchoEngine>(), log, stateDir));
  ASSERT_OK(t->Up(echoParams()));
  EXPECT_EQ(testsupport::readFile("/etc/resolv.conf"), marker + "nameserver 9.9.9.9\nsearch test.internal\n");
  // Written in place, as the namespace's file is a mount over /etc/resolv.conf.
  const std::string moved = "nameserver 10.77.0.1\nsearch moved.internal\noptions ndots:3\n";
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << moved;
  const std::string want =
      marker + "nameserver 9.9.9.9\nsearch moved.internal\noptions ndots:3\n";
  EXPECT_TRUE(within(5s, [&] { return testsupport::readFile("/etc/resolv.conf") == want; }))
      << testsupport::readFile("/etc/resolv.conf");
  t->Down();
  EXPECT_EQ(testsupport::readFile("/etc/resolv.conf"), moved);
}

// The helper's own network runs `ip` from the system's folders: one planted first on PATH is
// never run.
TEST_F(Inner, SystemToolsIgnoreThePATH) {
  fs::path planted = fs::path(stateDir) / "bin";
  fs::create_directories(planted);
  fs::path marker = fs::path(stateDir) / "planted-ip-ran";
  std::ofstream(planted / "ip") << "#!/bin/sh\n: > " << marker.string() << "\nexit 1\n";
  fs::permissions(planted / "ip", fs::perms::owner_all);
  const std::string pathBefore = std::getenv("PATH");
  ::setenv("PATH", (planted.string() + ":" + pathBefore).c_str(), 1);
  auto net = newSystemNetwork(log);
  auto gw = net->defaultGateway();
  ::setenv("PATH", pathBefore.c_str(), 1);
  ASSERT_OK(gw);
  EXPECT_EQ(gw->gateway, "10.77.0.1");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Inner, OtherVPN) {
  auto engine = std::make_shared<EchoEngine>();
  auto t = Tunnel::New(depsOf(engine, log, stateDir));
  session::Params p;
  p.host = "203.0.113.7";
  p.port = 443;
  auto st = t->Up(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), takeOverOtherVPN("tun7").message());
  EXPECT_THAT(st.error().message(), HasSubstr("другой активный VPN"));
  EXPECT_EQ(t->State(), StateDisconnected);
  EXPECT_FALSE(engine->IsRunning());
}

TEST_F(Inner, TunDevice) {
  auto a = createTUN("utun", 1500);
  auto b = createTUN("utun", 1280);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*(*a)->Name(), "utun0");
  EXPECT_EQ(*(*b)->Name(), "utun1");
  EXPECT_THAT(ipOut({"link", "show", "dev", "utun1"}), HasSubstr("mtu 1280"));
  Device& dev = **a;
  ipOut({"addr", "add", "10.99.0.1", "peer", "10.99.0.2", "dev", "utun0"});
  ipOut({"link", "set", "dev", "utun0", "up"});

  const int n = dev.BatchSize();
  ASSERT_GE(n, 1);
  std::vector<std::vector<uint8_t>> storage(n, std::vector<uint8_t>(1504));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(n);

  UDPSocket s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.sendTo("10.99.0.2", 9, base::cat("datagram ", i)));
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < 3) {
    auto k = dev.Read(bufs, sizes, 4);
    ASSERT_OK(k);
    for (size_t i = 0; i < *k; ++i) {
      // The kernel sends its own IPv6 packets (router solicitations) once the link is up.
      if (sizes[i] < 20 || storage[i][4] != 0x45 || storage[i][4 + 9] != 17) continue;
      got.emplace_back(storage[i].begin() + 4, storage[i].begin() + 4 + sizes[i]);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto& pkt = got[i];
    ASSERT_EQ(pkt.size(), 28u + 10u);
    EXPECT_EQ(pkt[0], 0x45);
    EXPECT_EQ(pkt[9], 17);
    EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 16, pkt.begin() + 20),
              (std::vector<uint8_t>{10, 99, 0, 2}));
    EXPECT_EQ(std::string(pkt.begin() + 28, pkt.end()), base::cat("datagram ", i));
  }

  // Written back as answers, with the 4 bytes in front left for the device.
  auto answer = got[1];
  ASSERT_TRUE(swapUDP(answer));
  std::vector<uint8_t> out(4, 0xee);
  out.insert(out.end(), answer.begin(), answer.end());
  std::span<uint8_t> one[1] = {std::span<uint8_t>(out)};
  ASSERT_OK(dev.Write(one, 4));
  std::string from;
  EXPECT_EQ(s.recvFrom(&from), "datagram 1");
  EXPECT_EQ(from, "10.99.0.2:9");

  // Close ends a pending read. A read that ends by itself took one of the kernel's own IPv6
  // packets, which keep coming for a while after the link is up: read again until one waits.
  std::future<base::Result<size_t>> pending;
  bool waiting = false;
  for (int i = 0; i < 50 && !waiting; ++i) {
    pending = std::async(std::launch::async, [&] { return dev.Read(bufs, sizes, 4); });
    waiting = pending.wait_for(100ms) == std::future_status::timeout;
    if (!waiting) {
      ASSERT_OK(pending.get());
    }
  }
  ASSERT_TRUE(waiting) << "every read found a packet";
  dev.Close();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(pending.get().ok());
  EXPECT_FALSE(dev.Read(bufs, sizes, 4).ok());
  EXPECT_FALSE(dev.Write(one, 4).ok());
  EXPECT_TRUE(quiet("ip", {"link", "show", "dev", "utun0"}).err.has_value());
  (*b)->Close();
}

// The UDP checksum of an IPv4 packet as it must be, from scratch (the field itself counts as 0).
uint16_t referenceUdpChecksum(const std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 0x0f) * 4u;
  std::vector<uint8_t> seg(p.begin() + static_cast<std::ptrdiff_t>(ihl), p.end());
  seg[6] = seg[7] = 0;
  std::vector<uint8_t> ph(p.begin() + 12, p.begin() + 20);
  ph.insert(ph.end(), {0, 17, static_cast<uint8_t>(seg.size() >> 8), static_cast<uint8_t>(seg.size())});
  const uint16_t c = static_cast<uint16_t>(~tunnel::testing::referenceSum(seg, tunnel::testing::referenceSum(ph)));
  return c == 0 ? 0xffff : c;
}

// What the reader is told of each packet's checksum: a packet the kernel built with the sum left
// partial (an app's datagram) is vouched for, and only a reader that asks gets the partial sum; a
// packet forwarded through the kernel that nobody checked is not vouched for, so a wrong sum in it
// still reaches the stack's check. (The TUN driver marks a packet it checked only when it came
// from a device that verifies checksums, which a namespace of the test has none of.)
TEST_F(Inner, ChecksumFlags) {
  using tunnel::testing::get16;
  auto made = createTUN("utun", 1500);
  ASSERT_OK(made);
  Device& dev = **made;
  ASSERT_EQ(dev.LargestRead(), offload::kMaxPacket) << "no offload header on this kernel";
  ipOut({"addr", "add", "10.99.0.1", "peer", "10.99.0.2", "dev", "utun0"});
  ipOut({"link", "set", "dev", "utun0", "up"});
  ipOut({"route", "add", "10.98.0.0/24", "dev", "utun0"});
  for (const char* knob : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv4/conf/all/rp_filter",
                           "/proc/sys/net/ipv4/conf/utun0/rp_filter"}) {
    std::ofstream(knob) << (std::string(knob).ends_with("ip_forward") ? "1" : "0");
  }

  const size_t n = static_cast<size_t>(dev.BatchSize());
  std::vector<std::vector<uint8_t>> store(n, std::vector<uint8_t>(offload::kMaxPacket + 4));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(n);
  std::unique_ptr<bool[]> trusted(new bool[n]);
  struct Got {
    std::vector<uint8_t> packet;
    bool trusted = false;
  };
  // The next IPv4 UDP packet to `port`, read without waiting on the device's handle (bounded).
  auto next = [&](uint16_t port, bool ask) -> std::optional<Got> {
    for (int tries = 0; tries < 200; ++tries) {
      auto k = dev.TryRead(bufs, sizes, 4, ask ? std::span<bool>(trusted.get(), n) : std::span<bool>());
      if (!k.ok()) return std::nullopt;
      for (size_t i = 0; i < *k; ++i) {
        std::vector<uint8_t> p(store[i].begin() + 4, store[i].begin() + 4 + sizes[i]);
        if (p.size() >= 28 && p[0] == 0x45 && p[9] == 17 && get16(p, 22) == port) {
          return Got{p, ask && trusted[i]};
        }
      }
      if (*k == 0) {
        pollfd w{dev.ReadableHandle(), POLLIN, 0};
        ::poll(&w, 1, 50);
      }
    }
    return std::nullopt;
  };

  UDPSocket app;
  // An app's datagram: the kernel leaves the sum for the device's far side to finish.
  ASSERT_TRUE(app.sendTo("10.99.0.2", 9, "partial"));
  auto partial = next(9, true);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->trusted);
  EXPECT_EQ(std::string(partial->packet.begin() + 28, partial->packet.end()), "partial");
  // A reader that does not ask gets the sum completed, as before.
  ASSERT_TRUE(app.sendTo("10.99.0.2", 9, "complete"));
  auto complete = next(9, false);
  ASSERT_TRUE(complete);
  EXPECT_FALSE(complete->trusted);
  EXPECT_EQ(get16(complete->packet, 26), referenceUdpChecksum(complete->packet));

  // Written with a wrong UDP sum and forwarded back out of the device.
  auto forwarded = [&](uint16_t port) {
    std::vector<uint8_t> p = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, 17, 0, 0, 10, 97, 0, 5,
                              10, 98, 0, 7, 0x30, 0x39, 0, 0, 0, 0, 0xde, 0xad};
    const std::string body = "forwarded";
    p.insert(p.end(), body.begin(), body.end());
    tunnel::testing::set16(p, 2, static_cast<uint16_t>(p.size()));
    tunnel::testing::set16(p, 22, port);
    tunnel::testing::set16(p, 24, static_cast<uint16_t>(p.size() - 20));
    tunnel::testing::set16(p, 10, static_cast<uint16_t>(~tunnel::testing::referenceSum({p.data(), 20})));
    uint8_t header[10] = {};
    iovec iov[2] = {{header, sizeof header}, {p.data(), p.size()}};
    return ::writev(dev.ReadableHandle(), iov, 2) == static_cast<ssize_t>(sizeof header + p.size());
  };
  ASSERT_TRUE(forwarded(4002));
  auto unchecked = next(4002, true);
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked->trusted);
  EXPECT_NE(get16(unchecked->packet, 26), referenceUdpChecksum(unchecked->packet));
  dev.Close();
}

// A kernel TCP connection to an address behind the device, whose far end this test plays by hand:
// the kernel's large segments arrive whole when the buffers have room and cut to MTU-sized
// packets when they do not, and consecutive segments written in one call reach the socket.
TEST_F(Inner, TcpOffload) {
  using tunnel::testing::checksumsValid;
  using tunnel::testing::get16;
  using tunnel::testing::get32;
  auto made = createTUN("utun", 1500);
  ASSERT_OK(made);
  Device& dev = **made;
  ASSERT_EQ(dev.LargestRead(), offload::kMaxPacket) << "no segmentation offload on this kernel";
  ipOut({"addr", "add", "10.99.0.1", "peer", "10.99.0.2", "dev", "utun0"});
  ipOut({"link", "set", "dev", "utun0", "up"});

  const size_t n = static_cast<size_t>(dev.BatchSize());
  auto buffers = [n](size_t room) {
    return std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>(room + 4));
  };
  auto big = buffers(offload::kMaxPacket), small = buffers(1500);
  std::vector<int> sizes(n);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
  ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno == EINPROGRESS);

  uint16_t appPort = 0;
  uint32_t next = 0;  // the next sequence number expected from the app
  tunnel::testing::Tcp4 far;
  far.src[0] = far.dst[0] = 10;
  far.src[1] = far.dst[1] = 99;
  far.src[2] = far.dst[2] = 0;
  far.src[3] = 2;
  far.dst[3] = 1;
  far.sport = 80;
  far.seq = 7000;
  auto send = [&](std::vector<std::vector<uint8_t>> packets) {
    std::vector<std::vector<uint8_t>> framed;
    for (auto& p : packets) {
      framed.emplace_back(4, 0);
      framed.back().insert(framed.back().end(), p.begin(), p.end());
    }
    std::vector<std::span<uint8_t>> spans(framed.begin(), framed.end());
    ASSERT_OK(dev.Write(spans, 4));
  };
  auto ackAll = [&] {
    far.flags = 0x10;
    far.ack = next;
    send({far.build({})});
  };

  // Reads packets of the connection until `done`, acknowledging data; gives the data in order,
  // the largest packet and the most packets one read returned.
  struct Seen {
    std::vector<uint8_t> data;
    size_t largest = 0, perRead = 0;
    bool checksumsOK = true;
  };
  auto readData = [&](std::vector<std::vector<uint8_t>>& store, size_t want) {
    Seen seen;
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    while (seen.data.size() < want) {
      auto k = dev.Read(bufs, sizes, 4);
      if (!k.ok()) break;
      seen.perRead = std::max(seen.perRead, *k);
      for (size_t i = 0; i < *k; ++i) {
        std::vector<uint8_t> p(store[i].begin() + 4, store[i].begin() + 4 + sizes[i]);
        if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || get16(p, 22) != 80) continue;
        seen.largest = std::max(seen.largest, p.size());
        seen.checksumsOK = seen.checksumsOK && checksumsValid(p);
        const size_t hl = 20 + (p[32] >> 4) * 4u;
        if (get32(p, 24) != next || p.size() == hl) continue;  // a repeat, or no data
        seen.data.insert(seen.data.end(), p.begin() + static_cast<std::ptrdiff_t>(hl), p.end());
        next += static_cast<uint32_t>(p.size() - hl);
      }
      ackAll();
    }
    return seen;
  };

  // The handshake: the kernel's SYN, our SYN-ACK with MSS 1460.
  {
    std::vector<std::span<uint8_t>> bufs(big.begin(), big.end());
    while (appPort == 0) {
      auto k = dev.Read(bufs, sizes, 4);
      ASSERT_OK(k);
      for (size_t i = 0; i < *k; ++i) {
        std::vector<uint8_t> p(big[i].begin() + 4, big[i].begin() + 4 + sizes[i]);
        if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && (p[33] & 0x02)) {
          appPort = get16(p, 20);
          next = get32(p, 24) + 1;
        }
      }
    }
    far.dport = appPort;
    far.flags = 0x12;
    far.ack = next;
    far.options = {2, 4, 0x05, 0xb4};
    send({far.build({})});
    far.options.clear();
    far.seq += 1;
    pollfd w{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&w, 1, 5000), 1);
    int soErr = -1;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    ASSERT_EQ(soErr, 0);
    ackAll();
  }

  auto sendFromApp = [&](const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t k = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (k > 0) off += static_cast<size_t>(k);
      else if (k < 0 && errno != EAGAIN) return false;
      else break;  // the rest goes once the reads below acknowledge
    }
    return off == data.size();
  };
  std::vector<uint8_t> upA(60000), upB(60000);
  for (size_t i = 0; i < upA.size(); ++i) {
    upA[i] = static_cast<uint8_t>(i * 7);
    upB[i] = static_cast<uint8_t>(i * 13 + 1);
  }

  // Large buffers: the kernel's segments come whole.
  ASSERT_TRUE(sendFromApp(upA));
  Seen a = readData(big, upA.size());
  EXPECT_EQ(a.data, upA);
  EXPECT_TRUE(a.checksumsOK);
  EXPECT_GT(a.largest, 1500u);

  // MTU-sized buffers: the same segments cut into packets the link could carry.
  ASSERT_TRUE(sendFromApp(upB));
  Seen b = readData(small, upB.size());
  EXPECT_EQ(b.data, upB);
  EXPECT_TRUE(b.checksumsOK);
  EXPECT_LE(b.largest, 1500u);
  EXPECT_GT(b.perRead, 1u) << "no segment was cut into several packets";

  // The other way: three consecutive segments in one write, which the device joins.
  far.flags = 0x10;
  far.ack = next;
  std::vector<uint8_t> down;
  std::vector<std::vector<uint8_t>> segs;
  for (size_t len : {1460u, 1460u, 500u}) {
    std::vector<uint8_t> payload(len);
    for (auto& c : payload) c = static_cast<uint8_t>(down.size() + (&c - payload.data()));
    segs.push_back(far.build(payload));
    down.insert(down.end(), payload.begin(), payload.end());
    far.seq += static_cast<uint32_t>(len);
    ++far.id;
  }
  std::vector<std::span<const uint8_t>> views(segs.begin(), segs.end());
  ASSERT_EQ(offload::joinableRun(views, 0), 3u);
  send(segs);
  std::vector<uint8_t> got;
  while (got.size() < down.size()) {
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, 5000) != 1) break;
    uint8_t buf[8192];
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.insert(got.end(), buf, buf + k);
  }
  EXPECT_EQ(got, down);
  ::close(fd);
  dev.Close();
}

// A large segment written gathered from pieces with its checksum left partial, and a small
// packet likewise: routed on out of a second device that has no offload, they arrive there as
// the wire would carry them, cut into packets of the MTU with every checksum whole.
TEST_F(Inner, GatheredSegments) {
  using tunnel::testing::checksumsValid;
  using tunnel::testing::get16;
  using tunnel::testing::get32;
  auto made = createTUN("utun", 1500);
  ASSERT_OK(made);
  Device& dev = **made;
  ASSERT_TRUE(dev.WritesGathered());
  ASSERT_TRUE(dev.TakesSegments()) << "no segmentation offload on this kernel";
  ipOut({"addr", "add", "10.99.0.1", "peer", "10.99.0.2", "dev", "utun0"});
  ipOut({"link", "set", "dev", "utun0", "up"});

  // The wire: a plain TUN device, which takes only packets of its MTU with whole checksums.
  int wire = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(wire, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "qvwire0", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(wire, TUNSETIFF, &ifr), 0);
  ipOut({"link", "set", "dev", "qvwire0", "mtu", "1500", "up"});
  ipOut({"route", "add", "10.98.0.0/24", "dev", "qvwire0"});
  for (const char* knob : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv4/conf/all/rp_filter",
                           "/proc/sys/net/ipv4/conf/utun0/rp_filter"}) {
    std::ofstream(knob) << (std::string(knob).ends_with("ip_forward") ? "1" : "0");
  }

  tunnel::testing::Tcp4 far;
  const uint8_t src[4] = {10, 99, 0, 2}, dst[4] = {10, 98, 0, 7};
  std::memcpy(far.src, src, 4);
  std::memcpy(far.dst, dst, 4);
  far.flags = 0x18;  // ACK, PSH
  // What the stack leaves in the checksum field: the pseudo-header's sum only.
  auto partial = [](std::vector<uint8_t>& p) {
    std::vector<uint8_t> ph(p.begin() + 12, p.begin() + 20);
    const size_t len = p.size() - 20;
    ph.insert(ph.end(), {0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    tunnel::testing::set16(p, 36, tunnel::testing::referenceSum(ph));
  };
  std::vector<uint8_t> payload(10 * 1460 + 300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> big = far.build(payload);
  partial(big);
  far.seq += static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> small = far.build(std::vector<uint8_t>(100, 0x33));
  partial(small);

  // The segment in three pieces, as lwIP's buffers hold one: headers, then the data in two.
  std::span<const uint8_t> pieces[3] = {std::span<const uint8_t>(big).first(40),
                                        std::span<const uint8_t>(big).subspan(40, 5000),
                                        std::span<const uint8_t>(big).subspan(5040)};
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(small)};
  session::GatheredPacket packets[2];
  packets[0].pieces = pieces;
  packets[0].segmentSize = 1460;
  packets[1].pieces = one;
  for (auto& p : packets) {
    p.checksumStart = 20;
    p.checksumOffset = 16;
  }
  ASSERT_OK(dev.WriteGathered(packets));

  std::vector<uint8_t> got;
  size_t wirePackets = 0;
  bool gotSmall = false;
  while (!gotSmall) {
    pollfd r{wire, POLLIN, 0};
    ASSERT_EQ(::poll(&r, 1, 5000), 1) << "the wire stayed quiet after " << wirePackets << " packets";
    std::vector<uint8_t> p(65536);
    const ssize_t n = ::read(wire, p.data(), p.size());
    ASSERT_GT(n, 0);
    p.resize(static_cast<size_t>(n));
    // The kernel's own packets (IPv6 router solicitations) pass here too.
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) continue;
    ++wirePackets;
    EXPECT_LE(p.size(), 1500u);
    EXPECT_TRUE(checksumsValid(p)) << "packet " << wirePackets;
    const uint32_t seq = get32(p, 24);
    if (seq == far.seq) {
      EXPECT_EQ(p.size(), small.size());
      gotSmall = true;
      continue;
    }
    EXPECT_EQ(seq, 1000u + got.size()) << "out of order";
    EXPECT_EQ(get16(p, 2), p.size());
    got.insert(got.end(), p.begin() + 40, p.end());
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(wirePackets, 12u) << "eleven pieces of the segment and the small packet";
  ::close(wire);
  dev.Close();
}

}  // namespace
}  // namespace tunnel
