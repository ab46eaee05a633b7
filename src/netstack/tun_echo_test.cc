// The stack on a real TUN device inside a network namespace, with the kernel's own TCP and UDP as
// the apps: every packet the kernel routes into the device reaches the stack, and an echo flow
// handler answers through it. Needs root; the namespace is removed on every way out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "netns.h"
#include "netstack/errors.h"
#include "netstack/stack.h"
#include "netstack/tcp_conn.h"
#include "netstack/udp_conn.h"
#include "socket_io.h"
#include "status_assertions.h"
#include "tunnel/device/device.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;

// Echoes every TCP stream and every UDP datagram back to the app.
class Echo : public FlowHandler {
 public:
  std::atomic<int> tcpFlows{0}, udpFlows{0};

  asio::awaitable<void> HandleTCP(std::shared_ptr<TcpConn> c) override {
    tcpFlows++;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r.ok()) break;
      auto w = co_await c->Write({buf.data(), r.value()});
      if (!w.ok()) break;
    }
    c->Close();
  }

  void HandleUDP(std::shared_ptr<UdpConn> c) override {
    udpFlows++;
    asio::co_spawn(exec, echoUdp(std::move(c)), asio::detached);
  }

  asio::awaitable<void> echoUdp(std::shared_ptr<UdpConn> c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto r = co_await c->Read(buf);
      if (!r.ok()) break;
      auto w = co_await c->Write({buf.data(), r.value()});
      if (!w.ok()) break;
    }
    c->Close();
  }

  asio::any_io_executor exec;
};

// A namespace with a TUN device routed to the stack, and the engine thread moving packets: a
// plain device written packet by packet, or (the parameter) the tunnel's own device with
// segmentation offload, written gathered at the end of each loop turn, its TCP in large segments
// that the kernel cuts.
class TunEcho : public ::testing::TestWithParam<bool> {
 protected:
  bool offload() const { return GetParam(); }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto ns = testsupport::Netns::make("qvns");
    ASSERT_OK(ns);
    ns_ = std::move(ns.value());

    // The device is created from a thread inside the namespace, so it belongs there.
    if (offload()) {
      base::Result<std::unique_ptr<tunnel::Device>> made = base::Error("not made");
      inNamespace([&] { made = tunnel::createTUN("qvtun", 1500); });
      ASSERT_OK(made);
      dev_ = std::move(made.value());
      if (!dev_->TakesSegments()) GTEST_SKIP() << "no segmentation offload on this kernel";
    } else {
      auto tun = testsupport::makeTun(ns_, "qvtun0");
      ASSERT_OK(tun);
      tunFd_ = std::move(tun.value());
    }
    // IPv6 may be off in the namespace; the IPv6 test checks for itself.
    auto routed = testsupport::routeToTun(
        ns_, "qvtun0", {1500, "10.77.0.1/32", "10.78.0.0/16", "fd77::1/128", "fd78::/64"});
    ASSERT_OK(routed);

    engine_ = std::thread([this] { runEngine(); });
    for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ready_) << "stack did not start";
  }

  void TearDown() override {
    if (engine_.joinable()) {
      asio::post(io_, [this] {
        tun_.reset();
        stack_.reset();
        io_.stop();
      });
      engine_.join();
    }
    if (dev_) dev_->Close();
    tunFd_.reset();
    ns_.remove();
  }

  void runEngine() {
    echo_->exec = io_.get_executor();
    auto r = Stack::Create(io_.get_executor(),
                           Link{1500,
                                [this](std::span<const uint8_t> p) {
                                  // A full device queue drops the packet, as a link does.
                                  (void)!write(tunFd_.get(), p.data(), p.size());
                                }},
                           echo_, Options{});
    if (!r.ok()) return;
    stack_ = std::move(r.value());
    if (offload()) {
      stack_->SetGatheredWrite(
          [this](std::span<const session::GatheredPacket> packets) {
            for (const auto& p : packets) {
              largest_ = std::max(largest_.load(), p.size());
              if (p.segmentSize != 0) segmentSize_ = p.segmentSize;
            }
            (void)dev_->WriteGathered(packets);
          },
          true);
      tun_.emplace(io_, dup(dev_->ReadableHandle()));
      asio::co_spawn(io_, pumpInFromDevice(), asio::detached);
    } else {
      tun_.emplace(io_, dup(tunFd_.get()));
      asio::co_spawn(io_, pumpIn(), asio::detached);
    }
    ready_ = true;
    io_.run();
  }

  // Through the device's own reads, which take off its offload header.
  asio::awaitable<void> pumpInFromDevice() {
    const size_t n = static_cast<size_t>(dev_->BatchSize());
    std::vector<std::vector<uint8_t>> store(n, std::vector<uint8_t>(65536 + 4));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(n);
    std::unique_ptr<bool[]> trusted(new bool[n]);
    for (;;) {
      // As the tunnel's pump reads: checksums the kernel vouched for are not summed again.
      auto k = dev_->TryRead(bufs, sizes, 4, std::span<bool>(trusted.get(), n));
      if (!k.ok() || !stack_) co_return;
      if (*k == 0) {
        std::error_code ec;
        co_await tun_->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue;
      }
      for (size_t i = 0; i < *k; ++i) {
        stack_->Input({store[i].data() + 4, static_cast<size_t>(sizes[i])}, trusted[i]);
      }
    }
  }

  asio::awaitable<void> pumpIn() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::error_code ec;
      size_t n = co_await tun_->async_read_some(asio::buffer(buf),
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !stack_) co_return;
      stack_->Input({buf.data(), n});
    }
  }

  // Runs fn on a thread inside the namespace; sockets made there stay in it.
  void inNamespace(const std::function<void()>& fn) {
    auto st = ns_.run(fn);
    if (!st.ok()) ADD_FAILURE() << st.error().message();
  }

  // A socket of the namespace connected to addr:port, with 10 s limits on every wait.
  int connectTo(int type, const std::string& addr, uint16_t port) {
    int fd = -1;
    inNamespace([&] {
      sockaddr_storage ss{};
      socklen_t len = 0;
      const bool v6 = addr.find(':') != std::string::npos;
      if (v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
        len = sizeof *s6;
      } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
        len = sizeof *s4;
      }
      fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  testsupport::Netns ns_;
  testsupport::Fd tunFd_;
  std::unique_ptr<tunnel::Device> dev_;
  // With offload: the largest packet the stack wrote, and the segment size it marked.
  std::atomic<size_t> largest_{0};
  std::atomic<uint16_t> segmentSize_{0};
  asio::io_context io_;
  std::optional<asio::posix::stream_descriptor> tun_;
  std::unique_ptr<Stack> stack_;
  std::shared_ptr<Echo> echo_ = std::make_shared<Echo>();
  std::atomic<bool> ready_{false};
  std::thread engine_;
};

using testsupport::recvAll;
using testsupport::sendAll;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// Sends data and reads the echo back at the same time; true when every byte came back in order,
// followed by the end of the stream after our half-close.
bool echoRoundTrip(int fd, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> back(data.size());
  bool sentOk = false;
  std::thread sender([&] {
    sentOk = sendAll(fd, data.data(), data.size());
    shutdown(fd, SHUT_WR);
  });
  const bool gotAll = recvAll(fd, back.data(), back.size());
  uint8_t extra;
  const bool eof = gotAll && recv(fd, &extra, 1, 0) == 0;
  sender.join();
  return sentOk && gotAll && eof && back == data;
}

TEST_P(TunEcho, TcpEchoSmallAndLargeIntact) {
  int fd = connectTo(SOCK_STREAM, "10.78.0.5", 7);
  ASSERT_GE(fd, 0) << "connect through the stack";
  EXPECT_TRUE(echoRoundTrip(fd, pattern(100, 1)));
  close(fd);

  // 32 MiB both ways at once: windows, SACK and the send-buffer wakeups all take part.
  fd = connectTo(SOCK_STREAM, "10.78.200.1", 443);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(echoRoundTrip(fd, pattern(32 << 20, 2)));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("32 MiB echoed in %.2f s (%.1f MB/s each way)\n", secs, 32 * 1.048576 / secs);
  close(fd);
  EXPECT_EQ(echo_->tcpFlows.load(), 2);
  if (offload()) {
    EXPECT_GT(largest_.load(), 16u * 1500) << "no large segments left the stack";
    EXPECT_EQ(segmentSize_.load(), 1460) << "the app's MSS";
  }
}

TEST_P(TunEcho, ManyConcurrentTcpFlows) {
  constexpr int kFlows = 120;
  std::vector<int> fds;
  for (int i = 0; i < kFlows; ++i) {
    int fd = connectTo(SOCK_STREAM, base::cat("10.78.", 1 + i % 7, ".", 1 + i), static_cast<uint16_t>(8000 + i % 13));
    ASSERT_GE(fd, 0) << "flow " << i;
    fds.push_back(fd);
  }
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kFlows; ++i) {
    ts.emplace_back([&, i] {
      if (echoRoundTrip(fds[i], pattern(256 * 1024, 100 + i))) good++;
    });
  }
  for (auto& t : ts) t.join();
  for (int fd : fds) close(fd);
  EXPECT_EQ(good.load(), kFlows);
}

TEST_P(TunEcho, UdpDatagramsComeBackFromTheAddressedEndpoint) {
  constexpr int kFlows = 50;
  std::vector<int> fds;
  for (int i = 0; i < kFlows; ++i) {
    // A connected socket only accepts datagrams from the address and port it sent to.
    int fd = connectTo(SOCK_DGRAM, base::cat("10.78.9.", 1 + i), static_cast<uint16_t>(5000 + i));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kFlows; ++i) {
      auto msg = pattern(100 + static_cast<size_t>(i) * 20 + static_cast<size_t>(round), i * 7 + round);
      ASSERT_EQ(send(fds[i], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
      std::vector<uint8_t> back(65536);
      ssize_t n = recv(fds[i], back.data(), back.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(msg.size())) << "flow " << i;
      back.resize(static_cast<size_t>(n));
      EXPECT_TRUE(back == msg);
    }
  }
  // A datagram larger than the link's MTU crosses in fragments both ways.
  auto big = pattern(9000, 77);
  ASSERT_EQ(send(fds[0], big.data(), big.size(), 0), 9000);
  std::vector<uint8_t> back(65536);
  ASSERT_EQ(recv(fds[0], back.data(), back.size(), 0), 9000);
  back.resize(9000);
  EXPECT_TRUE(back == big);
  for (int fd : fds) close(fd);
  EXPECT_EQ(echo_->udpFlows.load(), kFlows);
}

TEST_P(TunEcho, Ipv6TcpAndUdp) {
  int fd = connectTo(SOCK_STREAM, "fd78::5", 80);
  if (fd < 0) GTEST_SKIP() << "IPv6 unavailable in the namespace";
  EXPECT_TRUE(echoRoundTrip(fd, pattern(2 << 20, 3)));
  close(fd);
  fd = connectTo(SOCK_DGRAM, "fd78::53", 53);
  ASSERT_GE(fd, 0);
  auto msg = pattern(300, 4);
  ASSERT_EQ(send(fd, msg.data(), msg.size(), 0), 300);
  std::vector<uint8_t> back(1000);
  ASSERT_EQ(recv(fd, back.data(), back.size(), 0), 300);
  back.resize(300);
  EXPECT_TRUE(back == msg);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Devices, TunEcho, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "GatheredWithOffload" : "PlainDevice";
                         });

}  // namespace
}  // namespace netstack
