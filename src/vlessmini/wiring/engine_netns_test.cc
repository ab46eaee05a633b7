// The engine with real packets and real peers. An "app" network namespace holds a TUN device
// whose packets two pump threads move to and from the engine; the kernel's own TCP and UDP there
// are the apps. The engine's thread lives in a "peer" namespace, where its plain dialer reaches a
// web server, a TCP echo, a UDP echo and dnsmasq on addresses of that namespace. Needs root; both
// namespaces are removed on every way out.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/run.h"
#include "connect_record.h"
#include "netns.h"
#include "socket_io.h"
#include "status_assertions.h"
#include "tunnel/device/device.h"
#include "tunnel/session/pumps.h"
#include "vlessmini/dns/ad_domains.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/proxy/plain_tcp_dialer.h"
#include "vlessmini/wiring/engine.h"

namespace vlessmini {
namespace {

using namespace std::chrono_literals;
using testsupport::connectRecord;
using Clock = std::chrono::steady_clock;

constexpr const char* kUuid = "01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* kKey = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";

constexpr const char* kPeer = "10.92.0.2";
constexpr const char* kDnsServer = "10.92.0.53";

int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

using testsupport::Netns;

// Runs fn on a thread inside the namespace; sockets and threads made there belong to it.
void inside(const Netns& ns, const std::function<void()>& fn) {
  auto st = ns.run(fn);
  if (!st.ok()) ADD_FAILURE() << st.error().message();
}

using testsupport::sendAll;

// A TXT record of eight 250-byte strings: its answer (about 2 KB) is larger than any MTU here.
const std::string& bigTxtRecord() {
  static const std::string arg = [] {
    std::string a = "--txt-record=big.test.qv";
    for (char c = 'a'; c < 'a' + 8; ++c) a += "," + std::string(250, c);
    return a;
  }();
  return arg;
}
using testsupport::setTimeouts;
using testsupport::v4;

constexpr size_t kBulkBytes = 10u << 20;
uint8_t bulkByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 13)); }

// Servers of the peer namespace, each on its own threads, stopped by closing their sockets.
class PeerServers {
 public:
  std::atomic<int> webAccepts{0}, tlsAccepts{0}, tlsBytes{0};
  std::atomic<int> udpLargest{0};

  void start(const Netns& ns) {
    inside(ns, [&] {
      web_ = listenOn(8080);
      echo_ = listenOn(7000);
      tls_ = listenOn(443);
      bulk_ = listenOn(8090);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto a = v4(kPeer, 7001);
      bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    });
    threads_.emplace_back([this] { acceptLoop(web_, [this](int c) { serveWeb(c); }); });
    threads_.emplace_back([this] { acceptLoop(echo_, [](int c) { serveEcho(c); }); });
    threads_.emplace_back([this] { acceptLoop(tls_, [this](int c) { serveTls(c); }); });
    threads_.emplace_back([this] { acceptLoop(bulk_, [](int c) { serveBulk(c); }); });
    threads_.emplace_back([this] { udpEcho(); });
  }

  void stop() {
    stopping_ = true;
    for (int fd : {web_, echo_, tls_, bulk_, udp_}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (int fd : {web_, echo_, tls_, bulk_, udp_}) {
      if (fd >= 0) close(fd);
    }
    web_ = echo_ = tls_ = bulk_ = udp_ = -1;
  }

 private:
  static int listenOn(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = v4(kPeer, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
      ADD_FAILURE() << "listen on " << port << ": " << std::strerror(errno);
    }
    return fd;
  }

  void acceptLoop(int lfd, std::function<void(int)> serve) {
    for (;;) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([c, serve] {
        serve(c);
        close(c);
      }).detach();
    }
  }

  void serveWeb(int c) {
    webAccepts++;
    setTimeouts(c, 10s);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string body = "hello from the peer\n";
    const std::string resp = base::cat("HTTP/1.1 200 OK\r\nContent-Length: ", body.size(),
                                       "\r\nConnection: close\r\n\r\n", body);
    sendAll(c, reinterpret_cast<const uint8_t*>(resp.data()), resp.size());
  }

  static void serveEcho(int c) {
    setTimeouts(c, 30s);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(c, buf.data(), static_cast<size_t>(n))) return;
    }
  }

  // kBulkBytes of a pattern the client can check, then the end of the stream.
  static void serveBulk(int c) {
    setTimeouts(c, 30s);
    std::vector<uint8_t> chunk(65536);
    for (size_t sent = 0; sent < kBulkBytes;) {
      const size_t n = std::min(chunk.size(), kBulkBytes - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = bulkByte(sent + i);
      if (!sendAll(c, chunk.data(), n)) return;
      sent += n;
    }
    shutdown(c, SHUT_WR);
  }

  void serveTls(int c) {
    tlsAccepts++;
    setTimeouts(c, 10s);
    char buf[4096];
    for (;;) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      tlsBytes += static_cast<int>(n);
      send(c, "ok", 2, MSG_NOSIGNAL);
    }
  }

  void udpEcho() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || stopping_) return;
      if (n > udpLargest) udpLargest = static_cast<int>(n);
      // "big" asks for one datagram over the frame limit back.
      if (n == 3 && std::memcmp(buf.data(), "big", 3) == 0) {
        std::vector<uint8_t> big(8193, 'b');
        sendto(udp_, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        continue;
      }
      sendto(udp_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::atomic<bool> stopping_{false};
  int web_ = -1, echo_ = -1, tls_ = -1, bulk_ = -1, udp_ = -1;
  std::vector<std::thread> threads_;
};

// A DNS query for one question.
base::Bytes dnsQuery(uint16_t id, const std::string& name, uint16_t type) {
  base::Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  return q;
}

uint16_t be16(const base::Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A ClientHello carrying one server name.
base::Bytes clientHello(const std::string& name) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.u8(22).u16(0x0301);
  w.openBlock(2);  // record
  w.u8(1);
  w.openBlock(3);  // ClientHello
  w.u16(0x0303).bytes(base::Bytes(32, 0x11)).u8(0);  // version, random, no session id
  w.u16(2).u16(0x1301).u8(1).u8(0);                  // one suite, null compression
  w.openBlock(2);                                    // extensions
  w.u16(0);                                          // server_name
  w.openBlock(2);
  w.openBlock(2);
  w.u8(0);  // host name
  w.openBlock(2);
  w.bytes(std::string_view(name));
  for (int i = 0; i < 6; ++i) w.closeBlock();
  return out;
}

class EngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (auto [ns, prefix] : {std::pair{&app_, "qvea"}, std::pair{&peer_, "qvep"}}) {
      auto made = Netns::make(prefix);
      ASSERT_OK(made);
      *ns = std::move(made.value());
    }
    if (onDevice_) {
      // The tunnel's own device and pumps: on the engine's loop, the stack writing to the
      // device itself, with segmentation offload.
      base::Result<std::unique_ptr<tunnel::Device>> made = base::Error("not made");
      inside(app_, [&] { made = tunnel::createTUN("qvtun", 1500); });
      ASSERT_OK(made);
      dev_ = std::move(made.value());
      if (!dev_->TakesSegments()) GTEST_SKIP() << "no segmentation offload on this kernel";
    } else {
      auto tun = testsupport::makeTun(app_, "qvtun0");
      ASSERT_OK(tun);
      tunFd_ = std::move(tun.value());
    }
    auto routed = testsupport::routeToTun(
        app_, "qvtun0", {1500, "10.91.0.1/32", "10.92.0.0/24", "fd91::1/128", "fd92::/64"});
    ASSERT_OK(routed);
    for (const std::string addr : {kPeer, kDnsServer}) {
      auto st = peer_.ip({"addr", "add", addr + "/32", "dev", "lo"});
      ASSERT_OK(st);
    }
    peers_.start(peer_);
  }

  void TearDown() override {
    stopEngine();
    if (dev_) dev_->Close();
    peers_.stop();
    stopDnsmasq();
    tunFd_.reset();
    app_.remove();
    peer_.remove();
  }

  void startEngine(EngineSettings s = {}) {
    if (!s.dialer) s.dialer = PlainTCPDialer::factory();
    host_ = std::make_unique<Engine>(s);
    host_->SetMTU(mtu_);
    base::Status st;
    // The engine thread is made inside the peer namespace, so its dials start from there.
    inside(peer_, [&] {
      st = host_->Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "0a1b", "sni.test"));
    });
    ASSERT_OK(st);
    if (dev_) {
      stopPumps_ = std::make_shared<std::atomic<bool>>(false);
      pumps_.start(dev_, mtu_, stopPumps_, *host_, rxBytes_, txBytes_);
      return;
    }
    pumping_ = true;
    toEngine_ = std::thread([this] { pumpToEngine(); });
    fromEngine_ = std::thread([this] { pumpFromEngine(); });
  }

  void stopEngine() {
    if (!host_) return;
    if (dev_) {
      // The tunnel's order: the stop signal, the device closed, the pumps ended, the engine.
      stopPumps_->store(true);
      dev_->Close();
      pumps_.wait();
    }
    host_->Stop();
    pumping_ = false;
    if (toEngine_.joinable()) toEngine_.join();
    if (fromEngine_.joinable()) fromEngine_.join();
    host_.reset();
  }

  void pumpToEngine() {
    std::vector<uint8_t> buf(65536);
    while (pumping_) {
      pollfd p{tunFd_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(tunFd_.get(), buf.data(), buf.size());
      if (n <= 0) continue;
      auto st = host_->WriteToStack({buf.data(), static_cast<size_t>(n)});
      if (!st.ok()) return;
    }
  }

  void pumpFromEngine() {
    base::Bytes block;
    while (pumping_) {
      host_->ReadFromStackBatch(block);
      if (block.empty() && !host_->IsRunning()) std::this_thread::sleep_for(2ms);
      for (size_t off = 0; off + 2 <= block.size();) {
        const size_t len = be16(block, off);
        // As the tunnel's pump does: the device carries packets of its MTU at most.
        if (len <= static_cast<size_t>(mtu_)) {
          (void)!write(tunFd_.get(), block.data() + off + 2, len);
        } else {
          oversized_++;
        }
        off += 2 + len;
      }
    }
  }

  base::Json stats() {
    auto j = base::parseStrict(host_->Stats());
    EXPECT_OK(j);
    return j.ok() ? j.value() : base::Json::object();
  }
  int64_t stat(const char* key) { return stats()[key].get<int64_t>(); }

  // Waits up to `limit` for the statistic to reach `want`.
  bool waitStat(const char* key, int64_t want, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (stat(key) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return stat(key) == want;
  }

  // A socket of the app namespace connected to addr:port.
  int appConnect(const std::string& addr, uint16_t port, std::chrono::milliseconds limit = 10s) {
    int fd = -1;
    inside(app_, [&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setTimeouts(fd, limit);
      auto a = v4(addr, port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  int appUdp(const std::string& addr, uint16_t port) {
    int fd = -1;
    inside(app_, [&] {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setTimeouts(fd, 3s);
      auto a = v4(addr, port);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    });
    return fd;
  }

  // Sends one query from a fresh app socket to the DNS server and gives the answer (empty when
  // none came within `wait`).
  base::Bytes ask(const base::Bytes& query, std::chrono::milliseconds wait = 3s) {
    int fd = appUdp(kDnsServer, 53);
    setTimeouts(fd, wait);
    base::Bytes out(4096);
    send(fd, query.data(), query.size(), 0);
    ssize_t n = recv(fd, out.data(), out.size(), 0);
    close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  void startDnsmasq() {
    dnsLog_ = base::cat("/tmp/qv-dnsmasq-", getpid(), "-", peer_.name(), ".log");
    std::remove(dnsLog_.c_str());
    const std::string txtRecord = bigTxtRecord();  // made before the fork, not in the child
    dnsmasq_ = fork();
    if (dnsmasq_ == 0) {
      if (setns(peer_.fd(), CLONE_NEWNET) != 0) _exit(127);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execlp("dnsmasq", "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--user=root", "--port=53", "--bind-interfaces",
             "--listen-address=10.92.0.53", "--address=/test.qv/10.1.2.3", txtRecord.c_str(), "--log-queries",
             ("--log-facility=" + dnsLog_).c_str(), "--pid-file=", nullptr);
      _exit(127);
    }
    // Ready once it answers over TCP.
    for (int i = 0; i < 200; ++i) {
      bool up = false;
      inside(peer_, [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = v4(kDnsServer, 53);
        up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
      });
      if (up) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "dnsmasq did not come up";
  }

  void stopDnsmasq() {
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      waitpid(dnsmasq_, nullptr, 0);
      dnsmasq_ = -1;
    }
    if (!dnsLog_.empty()) std::remove(dnsLog_.c_str());
  }

  // Queries dnsmasq has logged for a name.
  int dnsmasqQueries(const std::string& name) {
    std::ifstream f(dnsLog_);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
      if (line.find("query[") != std::string::npos && line.find(" " + name + " ") != std::string::npos) ++n;
    }
    return n;
  }

  void echoGigabyte();

  // The TUN device's MTU, which the engine is given at its start.
  void setTunMtu(int mtu) {
    auto st = app_.ip({"link", "set", "qvtun0", "mtu", std::to_string(mtu)});
    ASSERT_OK(st);
    mtu_ = mtu;
  }

  Netns app_, peer_;
  bool onDevice_ = false;
  std::shared_ptr<tunnel::Device> dev_;
  tunnel::Pumps pumps_;
  std::shared_ptr<std::atomic<bool>> stopPumps_;
  std::atomic<uint64_t> rxBytes_{0}, txBytes_{0};
  int mtu_ = 1500;
  std::atomic<int> oversized_{0};
  testsupport::Fd tunFd_;
  PeerServers peers_;
  std::unique_ptr<Engine> host_;
  std::atomic<bool> pumping_{false};
  std::thread toEngine_, fromEngine_;
  pid_t dnsmasq_ = -1;
  std::string dnsLog_;
};

// 1 GiB to the echo and back, checked byte for byte, with both directions busy at once: long
// enough for every connection's windows and buffers to reach their largest.
void EngineNetns::echoGigabyte() {
  constexpr size_t kTotal = size_t{1} << 30;
  int fd = appConnect(kPeer, 7000);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536);
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((off + i) * 31 >> 7);
      if (!sendAll(fd, chunk.data(), chunk.size())) return;
    }
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0, bad = 0;
  const auto t0 = Clock::now();
  while (got < kTotal) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) bad += buf[i] != static_cast<uint8_t>((got + i) * 31 >> 7);
    got += static_cast<size_t>(n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  close(fd);
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(bad, 0u);
  std::printf("echo of %zu MiB through the engine: %.2f s (%.1f MiB/s each way)\n", kTotal >> 20,
              secs, (kTotal >> 20) / secs);
}

TEST_F(EngineNetns, CurlFetchesAPageAndALargeTransferArrivesIntactBothWays) {
  startEngine();
  base::RunOptions o;
  o.log = [](std::string_view) {};
  auto out = base::run("ip", {"netns", "exec", app_.name(), "curl", "-sS", "--max-time", "10",
                              base::cat("http://", kPeer, ":8080/index.html")}, o);
  ASSERT_FALSE(out.err) << out.err->message() << " " << out.output;
  EXPECT_EQ(out.output, "hello from the peer\n");
  EXPECT_EQ(peers_.webAccepts.load(), 1);
  echoGigabyte();
  EXPECT_TRUE(waitStat("tcp_active", 0));
  EXPECT_EQ(stat("tcp_started"), 2);
  EXPECT_EQ(stat("tcp_connected"), 2);
  EXPECT_EQ(stat("tcp_closed"), 2);
  EXPECT_EQ(stat("tcp_errors"), 0);
  EXPECT_EQ(stat("in_dropped"), 0);
  EXPECT_EQ(stat("out_dropped"), 0);
}

// The same through the tunnel's device and pumps: the stack's TCP leaves in large segments that
// the kernel cuts, which the device's own count of writes shows (far fewer than packets of the
// MTU would be), and every byte still arrives in order.
class EngineOnDevice : public EngineNetns {
 protected:
  void SetUp() override {
    onDevice_ = true;
    EngineNetns::SetUp();
  }
  // The device's count of packets written to it (received, as the kernel sees them).
  uint64_t deviceWrites() {
    base::RunOptions o;
    o.log = [](std::string_view) {};
    auto out = base::run("ip", {"netns", "exec", app_.name(), "cat",
                                "/sys/class/net/qvtun0/statistics/rx_packets"}, o);
    return out.err ? 0 : std::stoull(out.output);
  }
};

TEST_F(EngineOnDevice, ALargeTransferArrivesIntactBothWaysInLargeSegments) {
  startEngine();
  ASSERT_TRUE(pumps_.onEngineLoop());
  const uint64_t writesBefore = deviceWrites();
  const uint64_t bytesBefore = rxBytes_.load();
  echoGigabyte();
  const uint64_t writes = deviceWrites() - writesBefore;
  const uint64_t bytes = rxBytes_.load() - bytesBefore;
  EXPECT_GT(bytes, uint64_t{1} << 30);
  ASSERT_GT(writes, 0u);
  EXPECT_GT(bytes / writes, 8000u) << writes << " writes for " << bytes << " bytes";
  EXPECT_TRUE(waitStat("tcp_active", 0));
  EXPECT_EQ(stat("tcp_started"), 1);
  EXPECT_EQ(stat("tcp_errors"), 0);
  EXPECT_EQ(stat("in_dropped"), 0);
  EXPECT_EQ(stat("out_dropped"), 0);
}

TEST_F(EngineNetns, ManyFlowsAtOnceAndIPv6IsRefusedWithoutCounting) {
  startEngine();
  constexpr int kFlows = 64;
  std::vector<std::thread> apps;
  std::atomic<int> good{0};
  for (int i = 0; i < kFlows; ++i) {
    apps.emplace_back([&, i] {
      int fd = appConnect(kPeer, 7000);
      if (fd < 0) return;
      std::vector<uint8_t> data(100000, static_cast<uint8_t>(i)), back(data.size());
      bool ok = sendAll(fd, data.data(), data.size());
      size_t got = 0;
      while (ok && got < back.size()) {
        ssize_t n = recv(fd, back.data() + got, back.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      close(fd);
      if (got == back.size() && back == data) good++;
    });
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(good.load(), kFlows);
  EXPECT_TRUE(waitStat("tcp_closed", kFlows));
  EXPECT_EQ(stat("tcp_active"), 0);

  // The app's half-close ends the flow in both directions: no half-open relay is kept.
  int half = appConnect(kPeer, 7000);
  ASSERT_GE(half, 0);
  send(half, "abc", 3, MSG_NOSIGNAL);
  shutdown(half, SHUT_WR);
  char sink[16];
  const auto h0 = Clock::now();
  while (recv(half, sink, sizeof sink, 0) > 0) {
  }
  EXPECT_LT(Clock::now() - h0, 3s);
  close(half);
  EXPECT_TRUE(waitStat("tcp_closed", kFlows + 1));

  const auto before = host_->Stats();
  bool refused = false;
  inside(app_, [&] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 5s);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(7000);
    inet_pton(AF_INET6, "fd92::2", &a.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      refused = true;  // IPv6 off in this kernel: nothing reaches the engine either
    } else {
      char c;
      send(fd, "x", 1, MSG_NOSIGNAL);
      refused = recv(fd, &c, 1, 0) <= 0;
    }
    close(fd);
  });
  EXPECT_TRUE(refused);
  auto after = stats();
  for (const char* k : {"tcp_started", "tcp_errors", "tcp_rejected", "tcp_closed"}) {
    EXPECT_EQ(after[k], base::parseStrict(before).value()[k]) << k;
  }
}

TEST_F(EngineNetns, UdpRoundTripsCutsTo8192AndEndsOnAnOversizedFrame) {
  startEngine();
  int fd = appUdp(kPeer, 7001);
  std::vector<uint8_t> buf(65536);
  send(fd, "ping", 4, 0);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::memcmp(buf.data(), "ping", 4), 0);

  std::vector<uint8_t> jumbo(9000, 'j');
  send(fd, jumbo.data(), jumbo.size(), 0);
  n = recv(fd, buf.data(), buf.size(), 0);
  EXPECT_EQ(n, 8192);
  EXPECT_EQ(peers_.udpLargest.load(), 8192);
  EXPECT_EQ(stat("udp_started"), 1);
  EXPECT_EQ(stat("udp_active"), 1);

  // The peer answers "big" with 8193 bytes: the frame is refused and the flow ends.
  send(fd, "big", 3, 0);
  EXPECT_TRUE(waitStat("udp_closed", 1));
  EXPECT_EQ(stat("udp_active"), 0);
  // The next datagram of the pair is a new flow.
  send(fd, "again", 5, 0);
  n = recv(fd, buf.data(), buf.size(), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(stat("udp_started"), 2);
  close(fd);

  // IPv6: port 53 is still DNS (an AAAA query is answered on the spot); other ports are refused.
  bool v6 = false;
  inside(app_, [&] {
    int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setTimeouts(s6, 2s);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(53);
    inet_pton(AF_INET6, "fd92::53", &a.sin6_addr);
    if (connect(s6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s6);
      return;
    }
    v6 = true;
    auto q = dnsQuery(0x0606, "six.test.qv", 28);
    send(s6, q.data(), q.size(), 0);
    uint8_t answer[512];
    EXPECT_EQ(recv(s6, answer, sizeof answer, 0), static_cast<ssize_t>(q.size()));
    a.sin6_port = htons(123);
    connect(s6, reinterpret_cast<sockaddr*>(&a), sizeof a);
    send(s6, "ntp", 3, 0);
    close(s6);
  });
  if (!v6) {
    std::printf("IPv6 is off in this kernel: the IPv6 UDP cases were not run\n");
  } else {
    EXPECT_TRUE(waitStat("udp_rejected", 1, 2s));
    EXPECT_EQ(stat("udp_started"), 2);
  }
}

TEST_F(EngineNetns, DnsIsAnsweredCachedAndBlocked) {
  startDnsmasq();
  startEngine();
  host_->SetDNSServers({kDnsServer});
  host_->dnsCache().clear();

  auto a1 = ask(dnsQuery(0x1111, "www.test.qv", 1));
  ASSERT_GE(a1.size(), 16u);
  EXPECT_EQ(be16(a1, 0), 0x1111);
  EXPECT_EQ(be16(a1, 6), 1);  // one answer
  EXPECT_EQ(base::Bytes(a1.end() - 4, a1.end()), (base::Bytes{10, 1, 2, 3}));
  EXPECT_EQ(dnsmasqQueries("www.test.qv"), 1);

  // The same question again, with another ID, from another app socket: from the cache.
  auto a2 = ask(dnsQuery(0x2222, "www.test.qv", 1));
  ASSERT_EQ(a2.size(), a1.size());
  EXPECT_EQ(be16(a2, 0), 0x2222);
  EXPECT_TRUE(std::equal(a1.begin() + 2, a1.end(), a2.begin() + 2));
  EXPECT_EQ(dnsmasqQueries("www.test.qv"), 1);

  // AAAA: the empty answer, never upstream.
  auto q6 = dnsQuery(0x3333, "v6.test.qv", 28);
  auto a6 = ask(q6);
  ASSERT_EQ(a6.size(), q6.size());
  EXPECT_EQ(a6[2] & 0x80, 0x80);
  EXPECT_EQ(a6[3], 0x80);
  EXPECT_EQ(be16(a6, 6) + be16(a6, 8) + be16(a6, 10), 0);
  EXPECT_EQ(dnsmasqQueries("v6.test.qv"), 0);

  // Ad blocking: a listed domain's subdomain gets 0.0.0.0 for A and no records for TXT.
  const std::string listed = std::string(*adDomains().begin());
  host_->SetAdBlock(true);
  auto b1 = ask(dnsQuery(0x4444, "Ads." + listed, 1));
  ASSERT_GE(b1.size(), 16u);
  EXPECT_EQ(be16(b1, 6), 1);
  EXPECT_EQ(base::Bytes(b1.end() - 4, b1.end()), (base::Bytes{0, 0, 0, 0}));
  auto b2 = ask(dnsQuery(0x5555, listed, 16));
  ASSERT_GE(b2.size(), 12u);
  EXPECT_EQ(be16(b2, 6), 0);
  EXPECT_EQ(stat("dns_blocked"), 2);
  host_->SetAdBlock(false);
  EXPECT_EQ(dnsmasqQueries(listed), 0);
  // Blocking off: the same name goes upstream (dnsmasq knows no such name, but it is asked).
  (void)ask(dnsQuery(0x6666, "ads." + listed, 1));
  EXPECT_EQ(dnsmasqQueries("ads." + listed), 1);
  EXPECT_EQ(stat("dns_errors"), 0);

  // A DNS server that cannot be reached: no answer, counted. (Without session servers: with
  // them, a query for a private address such as this one goes to them instead.)
  host_->SetDNSServers({});
  int fd = appUdp(kPeer, 53);
  setTimeouts(fd, 1s);
  auto q = dnsQuery(0x7777, "nowhere.test.qv", 1);
  send(fd, q.data(), q.size(), 0);
  uint8_t none[512];
  EXPECT_LT(recv(fd, none, sizeof none, 0), 0);
  close(fd);
  EXPECT_EQ(stat("dns_errors"), 1);
}

// Answers of a server that is not one of the session's are relayed to the app that asked, but
// never kept for the others.
TEST_F(EngineNetns, DnsOfOtherServersIsRelayedButNotCached) {
  startDnsmasq();
  startEngine();
  // No session servers at all: every server is another's. (With a list, a query for a private
  // address such as this world's DNS server would go to the session's servers instead.)
  host_->SetDNSServers({});
  host_->dnsCache().clear();
  for (uint16_t id : {0x1111, 0x2222}) {
    auto a = ask(dnsQuery(id, "www.test.qv", 1));
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ(be16(a, 0), id);
  }
  EXPECT_EQ(dnsmasqQueries("www.test.qv"), 2);
  EXPECT_EQ(host_->dnsCache().size(), 0u);
  // A new session forgets the old list.
  host_->SetDNSServers({kDnsServer});
  stopEngine();
  startEngine();
  EXPECT_FALSE(host_->dnsCache().trusted(kDnsServer));
}

// A DNS server that accepts and then says nothing: each exchange ends at its time limit, and
// exchanges beyond the cap are refused at once rather than holding more connections.
TEST_F(EngineNetns, DnsExchangesAreCappedAndTimeLimited) {
  const std::string stall = "10.92.0.55";
  auto added = peer_.ip({"addr", "add", stall + "/32", "dev", "lo"});
  ASSERT_OK(added);
  int listener = -1;
  inside(peer_, [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto a = v4(stall, 53);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 16);
  });
  ASSERT_GE(listener, 0);
  EngineSettings settings;
  settings.dnsUpstreamMax = 1;
  settings.dnsExchangeWait = 300ms;
  startEngine(settings);
  host_->dnsCache().clear();

  int first = appUdp(stall, 53), second = appUdp(stall, 53);
  auto q1 = dnsQuery(0x0101, "one.test.qv", 1), q2 = dnsQuery(0x0202, "two.test.qv", 1);
  send(first, q1.data(), q1.size(), 0);
  send(second, q2.data(), q2.size(), 0);
  EXPECT_TRUE(waitStat("dns_errors", 2)) << "an exchange with a silent server never ended";
  uint8_t none[512];
  EXPECT_LT(recv(first, none, sizeof none, MSG_DONTWAIT), 0);
  EXPECT_LT(recv(second, none, sizeof none, MSG_DONTWAIT), 0);
  close(first);
  close(second);
  int reached = 0;
  for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++reached) close(fd);
  close(listener);
  EXPECT_EQ(reached, 1) << "the exchange over the cap reached the server";
}

TEST_F(EngineNetns, ServerNameCheckClosesBlockedTlsOnPort443) {
  EngineSettings settings;
  settings.sniPeekWait = 300ms;
  startEngine(settings);
  host_->SetAdBlock(true);
  const std::string listed = std::string(*adDomains().begin());
  int fd = appConnect(kPeer, 443);
  ASSERT_GE(fd, 0);
  auto hello = clientHello("CDN." + listed);
  sendAll(fd, hello.data(), hello.size());
  char c;
  EXPECT_LE(recv(fd, &c, 1, 0), 0);  // closed without an answer
  close(fd);
  EXPECT_TRUE(waitStat("sni_blocked", 1));
  EXPECT_EQ(stat("tcp_connected"), 0);
  EXPECT_EQ(peers_.tlsAccepts.load(), 0);

  // Another name is relayed with its first bytes.
  fd = appConnect(kPeer, 443);
  hello = clientHello("www.example.org");
  sendAll(fd, hello.data(), hello.size());
  char ok[2];
  EXPECT_EQ(recv(fd, ok, 2, MSG_WAITALL), 2);
  close(fd);
  EXPECT_EQ(peers_.tlsAccepts.load(), 1);
  EXPECT_EQ(peers_.tlsBytes.load(), static_cast<int>(hello.size()));
  EXPECT_EQ(stat("sni_blocked"), 1);

  // An app that sends nothing within the wait is dialed all the same, with nothing peeked.
  fd = appConnect(kPeer, 443);
  const auto t0 = Clock::now();
  for (int i = 0; i < 300 && peers_.tlsAccepts.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peers_.tlsAccepts.load(), 2);
  EXPECT_GE(Clock::now() - t0, 250ms);
  send(fd, "late", 4, MSG_NOSIGNAL);
  EXPECT_EQ(recv(fd, ok, 2, MSG_WAITALL), 2);
  close(fd);
  EXPECT_EQ(stat("tcp_connected"), 2);
}

// The bypass rules decide each flow's way before its dial: a network entry, the server name
// of the first bytes (for a name that only the app resolved), or the tunnel; the more specific
// tunnel entry wins; a rule change holds for new flows. Both ways reach the same peer here: the
// counters tell them apart.
TEST_F(EngineNetns, BypassRulesPickEachFlowsWayBeforeItsDial) {
  EngineSettings settings;
  settings.sniPeekWait = 300ms;
  startEngine(settings);
  auto fetch = [&](uint16_t port) {
    int fd = appConnect(kPeer, port);
    if (fd < 0) return false;
    const char req[] = "GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
    sendAll(fd, req, sizeof req - 1);
    char c;
    bool got = recv(fd, &c, 1, MSG_WAITALL) == 1;
    close(fd);
    return got;
  };

  session::Bypass rules;
  rules.networks = {"10.92.0.0/24"};
  ASSERT_OK(host_->SetBypass(rules));
  ASSERT_TRUE(fetch(8080));
  EXPECT_TRUE(waitStat("direct_tcp", 1));

  rules.tunnelNetworks = {std::string(kPeer)};  // /32 beats /24
  ASSERT_OK(host_->SetBypass(rules));
  ASSERT_TRUE(fetch(8080));
  EXPECT_TRUE(waitStat("tcp_connected", 2));
  EXPECT_EQ(stat("direct_tcp"), 1);

  // By name only: TLS server names on 443, HTTP Host on 80 (the web server listens on 8080, so
  // port 80 is not tried here; the Host reader has its own tests).
  rules = {};
  rules.domains = {"example.org"};
  rules.tunnelDomains = {"keep.example.org"};
  ASSERT_OK(host_->SetBypass(rules));
  const int tlsBefore = peers_.tlsAccepts.load();
  for (const char* name : {"www.example.org", "keep.example.org", "example.org.evil.test"}) {
    int fd = appConnect(kPeer, 443);
    ASSERT_GE(fd, 0);
    auto hello = clientHello(name);
    sendAll(fd, hello.data(), hello.size());
    char ok[2];
    EXPECT_EQ(recv(fd, ok, 2, MSG_WAITALL), 2) << name;
    close(fd);
  }
  EXPECT_EQ(peers_.tlsAccepts.load(), tlsBefore + 3);
  EXPECT_TRUE(waitStat("bypass_sni", 1));
  EXPECT_EQ(stat("direct_tcp"), 2);
  // First bytes that never come within the wait: through the tunnel.
  int fd = appConnect(kPeer, 443);
  for (int i = 0; i < 300 && peers_.tlsAccepts.load() < tlsBefore + 4; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(peers_.tlsAccepts.load(), tlsBefore + 4);
  close(fd);
  EXPECT_EQ(stat("direct_tcp"), 2);
  EXPECT_EQ(stat("bypass_sni"), 1);

  // UDP by its address.
  rules = {};
  rules.networks = {std::string(kPeer)};
  ASSERT_OK(host_->SetBypass(rules));
  int u = appUdp(kPeer, 7001);
  setTimeouts(u, 3s);
  send(u, "ping", 4, 0);
  char back[8];
  EXPECT_EQ(recv(u, back, sizeof back, 0), 4);
  close(u);
  EXPECT_TRUE(waitStat("direct_udp", 1));

  // Nothing to bypass any more.
  ASSERT_OK(host_->SetBypass({}));
  ASSERT_TRUE(fetch(8080));
  EXPECT_EQ(stat("direct_tcp"), 2);
}

// A bypassed name is asked of the network's own resolver and nothing else is; its answer's
// addresses then go direct. A resolver that does not answer leaves the name to the tunnel.
TEST_F(EngineNetns, BypassedNamesAskTheNetworksResolverAndTheirAddressesGoDirect) {
  startDnsmasq();
  startEngine();
  host_->SetDNSServers({kDnsServer});
  host_->dnsCache().clear();
  session::Bypass rules;
  rules.domains = {"test.qv"};
  ASSERT_OK(host_->SetBypass(rules));
  host_->SetNetworkResolvers({kDnsServer});

  auto a = ask(dnsQuery(0x1212, "www.test.qv", 1));
  ASSERT_GE(a.size(), 16u);
  EXPECT_EQ(base::Bytes(a.end() - 4, a.end()), (base::Bytes{10, 1, 2, 3}));
  EXPECT_EQ(stat("direct_dns"), 1);
  // The answer's address goes direct from now on (a listener there: 10.1.2.3 is routed into
  // the tunnel in the app's namespace and held by the peer).
  ASSERT_OK(app_.ip({"route", "add", "10.1.2.3/32", "dev", "qvtun0"}));
  ASSERT_OK(peer_.ip({"addr", "add", "10.1.2.3/32", "dev", "lo"}));
  int listener = -1;
  inside(peer_, [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto la = v4("10.1.2.3", 9000);
    bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la);
    listen(listener, 4);
  });
  ASSERT_GE(listener, 0);
  int fd = appConnect("10.1.2.3", 9000);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(waitStat("direct_tcp", 1));
  close(fd);
  close(listener);
  (void)ask(dnsQuery(0x1313, "other.example", 1));  // through the tunnel's way
  EXPECT_EQ(stat("direct_dns"), 1);
  EXPECT_EQ(dnsmasqQueries("other.example"), 1);

  // A resolver that is not there: answered through the tunnel all the same, and counted.
  host_->SetNetworkResolvers({"10.92.0.77"});
  auto b = ask(dnsQuery(0x1414, "two.test.qv", 1), 5s);
  ASSERT_GE(b.size(), 16u);
  EXPECT_EQ(be16(b, 0), 0x1414);
  EXPECT_EQ(stat("direct_dns_fallback"), 1);
  EXPECT_EQ(stat("direct_dns"), 1);
}

// Where the kill switch lets direct flows out by destination, the engine asks its gate before
// each direct dial: a flow the gate refuses never reaches its destination and fails as a dial
// does; once the gate opens, the flow goes direct. A bypassed name's query asks for the way to
// the resolver too, and is answered through the tunnel when refused.
TEST_F(EngineNetns, DirectDialsPassTheKillSwitchsGateFirst) {
  class Gate : public session::DirectGate {
   public:
    void Open(uint32_t address, uint16_t port, Done done) override {
      {
        std::lock_guard lock(mu_);
        asked_.push_back(base::cat(address >> 24, ".", (address >> 16) & 255, ".",
                                   (address >> 8) & 255, ".", address & 255, ":", port));
      }
      done(refuse.load() ? base::Error("refused") : base::ok());
    }
    std::vector<std::string> asked() {
      std::lock_guard lock(mu_);
      return asked_;
    }
    std::atomic<bool> refuse{true};

   private:
    std::mutex mu_;
    std::vector<std::string> asked_;
  };
  startDnsmasq();
  startEngine();
  auto gate = std::make_shared<Gate>();
  host_->SetDirectGate(gate);
  host_->SetDNSServers({kDnsServer});
  host_->dnsCache().clear();
  session::Bypass rules;
  rules.networks = {"10.92.0.0/24"};
  rules.domains = {"test.qv"};
  ASSERT_OK(host_->SetBypass(rules));
  host_->SetNetworkResolvers({kDnsServer});
  auto fetch = [&] {
    int fd = appConnect(kPeer, 8080);
    if (fd < 0) return false;
    const char req[] = "GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
    sendAll(fd, req, sizeof req - 1);
    char c;
    bool got = recv(fd, &c, 1, MSG_WAITALL) == 1;
    close(fd);
    return got;
  };

  EXPECT_FALSE(fetch());
  EXPECT_TRUE(waitStat("tcp_errors", 1));
  EXPECT_EQ(stat("direct_tcp"), 0);
  auto a = ask(dnsQuery(0x2121, "www.test.qv", 1), 5s);
  ASSERT_GE(a.size(), 16u);
  EXPECT_EQ(stat("direct_dns_fallback"), 1);
  EXPECT_EQ(stat("direct_dns"), 0);

  gate->refuse = false;
  EXPECT_TRUE(fetch());
  EXPECT_TRUE(waitStat("direct_tcp", 1));
  host_->dnsCache().clear();
  auto b = ask(dnsQuery(0x2222, "two.test.qv", 1), 5s);
  ASSERT_GE(b.size(), 16u);
  EXPECT_EQ(stat("direct_dns"), 1);
  const std::string resolver = base::cat(kDnsServer, ":53");
  EXPECT_EQ(gate->asked(),
            (std::vector<std::string>{"10.92.0.2:8080", resolver, "10.92.0.2:8080", resolver}));
}

TEST_F(EngineNetns, SlotLimitsRefuseTheFlowsBeyondThem) {
  startEngine();
  std::vector<int> held;
  for (int i = 0; i < 240; ++i) {
    int fd = appConnect(kPeer, 7000);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  ASSERT_TRUE(waitStat("tcp_connected", 240));
  {
    auto j = stats();
    std::printf("with 240 TCP flows: threads %lld, alloc_bytes %llu, sys_bytes %llu (whole test process)\n",
                static_cast<long long>(j["threads"].get<int64_t>()),
                static_cast<unsigned long long>(j["alloc_bytes"].get<uint64_t>()),
                static_cast<unsigned long long>(j["sys_bytes"].get<uint64_t>()));
  }
  // The 241st is accepted by the stack, waits for a slot and is closed after 2.5 s.
  int extra = appConnect(kPeer, 7000);
  ASSERT_GE(extra, 0);
  const auto t0 = Clock::now();
  char c;
  send(extra, "x", 1, MSG_NOSIGNAL);
  EXPECT_LE(recv(extra, &c, 1, 0), 0);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 2300ms);
  EXPECT_LT(waited, 4s);
  close(extra);
  EXPECT_EQ(stat("tcp_rejected"), 1);
  EXPECT_EQ(stat("tcp_errors"), 1);
  EXPECT_EQ(stat("tcp_started"), 240);

  // One more waits while a slot frees within the 2.5 s: it proceeds.
  int patient = appConnect(kPeer, 7000);
  ASSERT_GE(patient, 0);
  send(patient, "y", 1, MSG_NOSIGNAL);
  std::this_thread::sleep_for(500ms);
  close(held.back());
  held.pop_back();
  EXPECT_EQ(recv(patient, &c, 1, 0), 1);
  EXPECT_EQ(c, 'y');
  close(patient);
  for (int fd : held) close(fd);
  EXPECT_TRUE(waitStat("tcp_active", 0));
  EXPECT_EQ(stat("tcp_rejected"), 1);

  // 256 UDP flows fill the slots; the 257th pair is refused at once, every time it sends.
  std::vector<int> udp;
  for (int i = 0; i < 256; ++i) {
    int fd = appUdp(kPeer, 7001);
    send(fd, "u", 1, 0);
    udp.push_back(fd);
  }
  ASSERT_TRUE(waitStat("udp_active", 256));
  int late = appUdp(kPeer, 7001);
  send(late, "u", 1, 0);
  EXPECT_TRUE(waitStat("udp_rejected", 1, 1s));
  send(late, "u", 1, 0);
  EXPECT_TRUE(waitStat("udp_rejected", 2, 1s));
  close(late);
  for (int fd : udp) close(fd);
}

TEST_F(EngineNetns, IdleFlowsAreClosed) {
  EngineSettings s;
  s.tcpIdle = 400ms;
  s.tcpIdleTick = 100ms;
  s.udpIdle = 400ms;
  s.udpIdleTick = 100ms;
  startEngine(s);
  int idle = appConnect(kPeer, 7000);
  ASSERT_GE(idle, 0);
  send(idle, "x", 1, MSG_NOSIGNAL);
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 1);
  const auto t0 = Clock::now();
  EXPECT_LE(recv(idle, &c, 1, 0), 0);
  const auto tcpIdle = Clock::now() - t0;
  EXPECT_GE(tcpIdle, 300ms);
  EXPECT_LT(tcpIdle, 2s);
  close(idle);

  int u = appUdp(kPeer, 7001);
  send(u, "u", 1, 0);
  EXPECT_EQ(recv(u, &c, 1, 0), 1);
  ASSERT_EQ(stat("udp_active"), 1);
  EXPECT_TRUE(waitStat("udp_active", 0, 2s));
  EXPECT_EQ(stat("udp_closed"), 1);
  close(u);
}

TEST_F(EngineNetns, StopDuringBusyFlowsEndsThemAllWithoutLeaks) {
  startDnsmasq();
  const int fdsWithDnsmasq = openFdCount();
  startEngine();
  std::vector<int> tcp, udp;
  for (int i = 0; i < 40; ++i) {
    int fd = appConnect(kPeer, 7000);
    ASSERT_GE(fd, 0);
    send(fd, "busy", 4, MSG_NOSIGNAL);
    tcp.push_back(fd);
    int u = appUdp(kPeer, 7001);
    send(u, "busy", 4, 0);
    udp.push_back(u);
  }
  (void)ask(dnsQuery(0x7777, "stop.test.qv", 1));
  ASSERT_TRUE(waitStat("tcp_connected", 40));
  ASSERT_TRUE(waitStat("udp_active", 40));
  const auto t0 = Clock::now();
  host_->Stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(host_->IsRunning());
  auto j = stats();
  EXPECT_EQ(j["tcp_active"], 0);
  EXPECT_EQ(j["udp_active"], 0);
  EXPECT_EQ(j["tcp_started"], j["tcp_closed"]);
  EXPECT_EQ(j["udp_started"], j["udp_closed"]);
  for (int fd : tcp) close(fd);
  for (int fd : udp) close(fd);
  stopEngine();
  // The engine's sockets, its stack and its thread are all gone; the peers close their ends of
  // the engine's connections as they notice.
  for (int i = 0; i < 200 && openFdCount() != fdsWithDnsmasq; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openFdCount(), fdsWithDnsmasq);

  // A new engine starts cleanly and relays again.
  startEngine();
  int fd = appConnect(kPeer, 7000);
  ASSERT_GE(fd, 0);
  send(fd, "again", 5, MSG_NOSIGNAL);
  char back[5];
  EXPECT_EQ(recv(fd, back, 5, MSG_WAITALL), 5);
  close(fd);
}

// Sends one datagram of `size` bytes on a connected socket and reads one back; true when the same
// bytes came back.
bool echoes(int fd, size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size), in(size + 1);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  if (send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(size)) return false;
  const ssize_t n = recv(fd, in.data(), in.size(), 0);
  return n == static_cast<ssize_t>(size) && std::equal(out.begin(), out.end(), in.begin());
}

TEST_F(EngineNetns, DatagramsAndDnsAnswersLargerThanTheMtuReachTheApp) {
  startDnsmasq();
  for (int mtu : {1280, 1400, 1500}) {
    SCOPED_TRACE(mtu);
    setTunMtu(mtu);
    startEngine();
    host_->SetDNSServers({kDnsServer});
    // Each size twice: on a new flow (queued while it dials) and on an open one.
    for (size_t size : {size_t(mtu - 28), size_t(mtu - 27), size_t(1472), size_t(4000), size_t(8000)}) {
      SCOPED_TRACE(size);
      int fd = appUdp(kPeer, 7001);
      EXPECT_TRUE(echoes(fd, size, 1));
      EXPECT_TRUE(echoes(fd, size, 2));
      close(fd);
    }
    const base::Bytes answer = ask(dnsQuery(0x5151, "big.test.qv", 16));
    EXPECT_GT(answer.size(), static_cast<size_t>(mtu));
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(be16(answer, 0), 0x5151);
    EXPECT_EQ(be16(answer, 6), 1);  // one TXT record
    EXPECT_EQ(oversized_.load(), 0);
    EXPECT_EQ(stat("udp_errors"), 0);
    stopEngine();
  }
}

TEST_F(EngineNetns, AForwardedMachineWithTheUsualMtuDownloadsIntact) {
  // A machine behind the client (a VM, a container, a shared connection) on a 1500-byte link,
  // routed into the tunnel, whose MTU is smaller. No MSS clamp anywhere: the stack offers its own.
  setTunMtu(1280);
  auto made = Netns::make("qvef");
  ASSERT_OK(made);
  Netns fwd = std::move(made.value());
  auto st = testsupport::vethPair(app_, "qvfa", fwd, "qvfb");
  ASSERT_OK(st);
  for (auto [ns, cmds] :
       {std::pair{&app_, std::vector<std::vector<std::string>>{
                             {"addr", "add", "10.93.0.1/24", "dev", "qvfa"},
                             {"link", "set", "qvfa", "mtu", "1500", "up"}}},
        std::pair{&fwd, std::vector<std::vector<std::string>>{
                            {"addr", "add", "10.93.0.2/24", "dev", "qvfb"},
                            {"link", "set", "qvfb", "mtu", "1500", "up"},
                            {"route", "add", "default", "via", "10.93.0.1"}}}}) {
    for (const auto& c : cmds) {
      auto r = ns->ip(c);
      ASSERT_OK(r);
    }
  }
  inside(app_, [] {
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  });
  startEngine();

  size_t got = 0;
  bool intact = true;
  const auto t0 = Clock::now();
  inside(fwd, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 10s);
    auto a = v4(kPeer, 8090);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      close(fd);
      return;
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && intact; ++i) intact = buf[static_cast<size_t>(i)] == bulkByte(got + static_cast<size_t>(i));
      got += static_cast<size_t>(n);
    }
    close(fd);
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_EQ(got, kBulkBytes);
  EXPECT_TRUE(intact);
  EXPECT_EQ(oversized_.load(), 0);
  std::printf("forwarded machine, MTU 1500 behind a 1280 tunnel: %zu bytes in %lld ms\n", got,
              static_cast<long long>(took.count()));
  stopEngine();
  fwd.remove();
}

TEST_F(EngineNetns, IPv6IsRefusedAtTheFirstPacket) {
  startEngine();
  bool v6 = false;
  int connectErr = 0, udpErr = 0;
  std::chrono::steady_clock::duration connectTook{};
  inside(app_, [&] {
    int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(443);
    inet_pton(AF_INET6, "fd92::2", &a.sin6_addr);
    v6 = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (!v6) return;

    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 5s);
    const auto t0 = Clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) connectErr = errno;
    connectTook = Clock::now() - t0;
    close(fd);

    int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setTimeouts(u, 2s);
    a.sin6_port = htons(123);
    connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    send(u, "ntp?", 4, 0);
    char c;
    if (recv(u, &c, 1, 0) < 0) udpErr = errno;
    close(u);
  });
  if (!v6) GTEST_SKIP() << "IPv6 is off in this kernel";
  EXPECT_EQ(connectErr, ECONNREFUSED) << std::strerror(connectErr);
  EXPECT_LT(connectTook, 100ms);
  EXPECT_EQ(udpErr, ECONNREFUSED) << std::strerror(udpErr);
  EXPECT_EQ(stat("udp_rejected"), 1);
  EXPECT_EQ(stat("tcp_started"), 0);
  EXPECT_EQ(stat("udp_started"), 0);
}

TEST_F(EngineNetns, UdpFlowsToManyPortsUpToTheSlotsThenRefusedAndCounted) {
  constexpr uint16_t kFirstPort = 21000;
  constexpr int kPorts = 200;
  // One echo socket per port in the peer namespace, served by one polling thread.
  std::vector<int> echoFds;
  inside(peer_, [&] {
    for (int i = 0; i < kPorts; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto a = v4(kPeer, static_cast<uint16_t>(kFirstPort + i));
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      echoFds.push_back(fd);
    }
  });
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<pollfd> polls;
    for (int fd : echoFds) polls.push_back({fd, POLLIN, 0});
    std::vector<uint8_t> buf(2048);
    while (!stop) {
      if (poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (auto& p : polls) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(p.fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
  startEngine();

  // 200 flows to 200 ports, then 56 more to the usual echo port: every slot taken, all relayed.
  std::vector<int> apps;
  int relayed = 0;
  for (int i = 0; i < 256; ++i) {
    const uint16_t port = i < kPorts ? static_cast<uint16_t>(kFirstPort + i) : 7001;
    int fd = appUdp(kPeer, port);
    setTimeouts(fd, 5s);
    relayed += echoes(fd, 100, static_cast<uint8_t>(i)) ? 1 : 0;
    apps.push_back(fd);
  }
  EXPECT_EQ(relayed, 256);
  EXPECT_EQ(stat("udp_active"), 256);
  EXPECT_EQ(stat("udp_rejected"), 0);

  // The 257th flow finds no slot: refused by the engine and counted, each datagram afresh.
  int extra = appUdp(kPeer, kFirstPort);
  setTimeouts(extra, 300ms);
  EXPECT_FALSE(echoes(extra, 100, 0));
  EXPECT_TRUE(waitStat("udp_rejected", 1));
  EXPECT_FALSE(echoes(extra, 100, 0));
  EXPECT_TRUE(waitStat("udp_rejected", 2));
  EXPECT_EQ(stat("udp_started"), 256);
  close(extra);
  for (int fd : apps) close(fd);
  stopEngine();
  stop = true;
  echo.join();
  for (int fd : echoFds) close(fd);
}

}  // namespace
}  // namespace vlessmini
