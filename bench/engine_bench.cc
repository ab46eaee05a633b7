// The packet engine under load: a TUN device in one network namespace, the engine and its pumps
// in this process, dialing out of the namespace the process runs in. bench/engine_bench.sh builds
// the namespaces and runs iperf3 and the small clients below through it and directly.
//
//   engine_bench engine TUN_NS IFNAME MTU STATS_FILE [HOST PORT UUID PUBKEY SHORTID SNI]
//       runs the engine until SIGTERM/SIGINT; without a server it uses the plain dialer (no
//       proxy); writes its statistics text to STATS_FILE about every 200 ms; prints "ready".
//       With QV_BENCH_BYPASS=NET[,NET...] the flows to those networks go direct (bypass rules).
//   engine_bench serve ADDR PORT      TCP server: one byte at once, then echoes
//   engine_bench ttfb ADDR PORT N     N connections one after another: connect to first byte
//   engine_bench hold ADDR PORT N SECONDS FLAGFILE
//       N connections kept busy (a small echo each 200 ms); FLAGFILE is written once all are
//       up; closes them all after SECONDS
//   engine_bench dnsrate SERVER NAME SECONDS   one-at-a-time A queries: answers per second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "socket_io.h"
#include "tunnel/device/device.h"
#include "tunnel/session/pumps.h"
#include "vlessmini/wiring/engine.h"
#include "vlessmini/proxy/plain_tcp_dialer.h"
#include "vlessmini/proxy/server_dialer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::recvAll;
using testsupport::sendAll;
using testsupport::setTimeouts;
using testsupport::v4;

constexpr const char* kPlainUuid = "01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* kPlainKey = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";

int connectTo(const char* addr, int port, std::chrono::milliseconds limit) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeouts(fd, limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto a = v4(addr, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- engine ----

int runEngine(int argc, char** argv) {
  if (argc != 6 && argc != 12) {
    std::fprintf(stderr, "engine: TUN_NS IFNAME MTU STATS_FILE [HOST PORT UUID PUBKEY SHORTID SNI]\n");
    return 2;
  }
  const std::string tunNs = argv[2], ifName = argv[3], statsFile = argv[5];
  const int mtu = std::atoi(argv[4]);
  const bool plain = argc == 6;

  // Signals are taken by sigwait below, so every thread made from here on has them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The device is made inside the app namespace; its descriptor works from any thread after.
  std::unique_ptr<tunnel::Device> dev;
  std::string err;
  auto ns = testsupport::Netns::open(tunNs);
  if (!ns.ok()) {
    err = ns.error().message();
  } else if (auto st = ns->run([&] {
               auto d = tunnel::createTUN(ifName, mtu);
               if (d.ok()) dev = std::move(d.value());
               else err = d.error().message();
             });
             !st.ok()) {
    err = st.error().message();
  }
  if (!dev) {
    std::fprintf(stderr, "engine: tun: %s\n", err.c_str());
    return 1;
  }

  vlessmini::EngineSettings s;
  s.dialer = plain ? vlessmini::PlainTCPDialer::factory() : vlessmini::serverDialerFactory();
  vlessmini::Engine host(s);
  host.SetMTU(mtu);
  session::Params server;
  if (plain) {
    server = {.host = "192.0.2.1", .port = 443, .uuid = kPlainUuid, .publicKey = kPlainKey,
              .shortID = "0a1b", .serverName = "bench.test"};
  } else {
    server = {.host = argv[6], .port = std::atoi(argv[7]), .uuid = argv[8], .publicKey = argv[9],
              .shortID = argv[10], .serverName = argv[11]};
  }
  // QV_BENCH_BYPASS: networks (comma-separated) whose flows the bypass rules send direct, from
  // the engine's own sockets, whatever the dialer of the rest.
  if (const char* nets = std::getenv("QV_BENCH_BYPASS"); nets != nullptr && *nets != 0) {
    std::string list = nets;
    for (size_t from = 0; from <= list.size();) {
      size_t comma = std::min(list.find(',', from), list.size());
      server.bypass.networks.push_back(list.substr(from, comma - from));
      from = comma + 1;
    }
  }
  base::Status st = host.Start(server);
  if (!st.ok()) {
    std::fprintf(stderr, "engine: start: %s\n", st.error().message().c_str());
    dev->Close();
    return 1;
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> txBytes{0}, rxBytes{0};
  std::shared_ptr<tunnel::Device> device(std::move(dev));
  // As the tunnel runs them: tasks on the engine's thread when the device allows it.
  tunnel::Pumps pumps;
  pumps.start(device, mtu, stop, host, rxBytes, txBytes);
  std::thread stats([&] {
    const std::string tmp = statsFile + ".tmp";
    while (!stop->load()) {
      {
        std::ofstream f(tmp, std::ios::trunc);
        f << host.Stats() << "\n";
      }
      std::rename(tmp.c_str(), statsFile.c_str());
      std::this_thread::sleep_for(200ms);
    }
  });
  auto name = device->Name();
  std::printf("ready %s\n", name.ok() ? name.value().c_str() : "?");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  // The tunnel's order: stop signal, device closed, pumps ended, then the engine stopped.
  stop->store(true);
  device->Close();
  pumps.wait();
  host.Stop();
  stats.join();
  return 0;
}

// ---- peers and clients ----

int runServe(int argc, char** argv) {
  if (argc != 4) return 2;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = v4(argv[2], std::atoi(argv[3]));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1024) != 0) {
    std::perror("serve: listen");
    return 1;
  }
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([c] {
      setTimeouts(c, 60s);
      char buf[4096];
      if (sendAll(c, "x", 1)) {
        for (;;) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0 || !sendAll(c, buf, static_cast<size_t>(n))) break;
        }
      }
      close(c);
    }).detach();
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int runTtfb(int argc, char** argv) {
  if (argc != 5) return 2;
  const int n = std::atoi(argv[4]);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    int fd = connectTo(argv[2], std::atoi(argv[3]), 5s);
    char b = 0;
    if (fd < 0 || recv(fd, &b, 1, 0) != 1) {
      failed++;
    } else {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (fd >= 0) close(fd);
  }
  std::printf("ttfb n=%zu failed=%d p50_ms=%.3f p99_ms=%.3f\n", ms.size(), failed, percentile(ms, 0.50),
              percentile(ms, 0.99));
  return failed == 0 ? 0 : 1;
}

int runHold(int argc, char** argv) {
  if (argc != 7) return 2;
  const int n = std::atoi(argv[4]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[5]));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(argv[2], std::atoi(argv[3]), 10s);
    char b = 0;
    if (fd < 0 || recv(fd, &b, 1, 0) != 1) {
      std::fprintf(stderr, "hold: connection %d failed\n", i);
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::ofstream(argv[6]) << fds.size() << "\n";
  const std::string msg(100, 'm');
  std::vector<char> back(msg.size());
  int errors = 0;
  const auto end = Clock::now() + seconds;
  while (Clock::now() < end) {
    for (int fd : fds) {
      if (!sendAll(fd, msg.data(), msg.size()) || !recvAll(fd, back.data(), back.size())) errors++;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (int fd : fds) close(fd);
  std::printf("hold connected=%zu of %d echo_errors=%d\n", fds.size(), n, errors);
  return fds.size() == static_cast<size_t>(n) && errors == 0 ? 0 : 1;
}

int runDnsRate(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string name = argv[3];
  std::vector<uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd, 2s);
  auto a = v4(argv[2], 53);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[1500];
  // The first answer fills the cache; only the ones after it are counted.
  send(fd, q.data(), q.size(), 0);
  if (recv(fd, buf, sizeof buf, 0) <= 0) {
    std::printf("dns first query got no answer\n");
    return 1;
  }
  uint16_t id = 1;
  long answers = 0, lost = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(std::atoi(argv[4]));
  while (Clock::now() < end) {
    ++id;
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    send(fd, q.data(), q.size(), 0);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 2 && buf[0] == q[0] && buf[1] == q[1]) answers++;
    else lost++;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  std::printf("dns answers=%ld lost=%ld per_sec=%.0f\n", answers, lost, static_cast<double>(answers) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "engine") return runEngine(argc, argv);
  if (cmd == "serve") return runServe(argc, argv);
  if (cmd == "ttfb") return runTtfb(argc, argv);
  if (cmd == "hold") return runHold(argc, argv);
  if (cmd == "dnsrate") return runDnsRate(argc, argv);
  std::fprintf(stderr, "usage: engine_bench engine|serve|ttfb|hold|dnsrate ...\n");
  return 2;
}
