// Real peers for the dial tests, all on loopback: the development REALITY server (a child
// process), an ordinary TLS server as its "dest" that records what reaches it, an HTTP server
// and a UDP echo, and optionally v2ray as the VLESS server behind the REALITY server.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls/crypto.h"
#include "tls/test_util.h"
#include "vlessmini/proxy/dial.h"

namespace realitytest {

// A TLS server (libssl, RSA certificate) that counts connections, completed handshakes and the
// application bytes it receives.
class RecordingTlsServer {
 public:
  RecordingTlsServer(const std::string& certFile, const std::string& keyFile);
  ~RecordingTlsServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int handshakes() const { return handshakes_; }
  uint64_t appBytes() const { return appBytes_; }
  // Waits (bounded) until `n` connections have ended.
  bool waitEnded(int n, std::chrono::milliseconds limit) const;

 private:
  void loop(void* ctx);
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, handshakes_{0}, ended_{0};
  std::atomic<uint64_t> appBytes_{0};
  std::thread thread_;
};

// A UDP server that sends every datagram back.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP server with one page, GET /page, on a loopback address (127.0.0.1 by default).
class PageServer {
 public:
  explicit PageServer(const std::string& address = "127.0.0.1");
  ~PageServer();
  uint16_t port() const { return port_; }
  static std::string body();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Peers {
  std::filesystem::path dir;
  std::string certFile, keyFile;
  std::unique_ptr<RecordingTlsServer> dest;
  std::unique_ptr<PageServer> page;
  std::unique_ptr<UdpEcho> echo;
  std::unique_ptr<tls::testing::ChildProcess> v2ray;
  std::unique_ptr<tls::testing::ChildProcess> reality;
  uint16_t realityPort = 0;
  std::string uuid = "0b3ba1a7-94c2-4a0c-9a39-5c0f3b2f4e11";
  std::string shortID = "0a1b2c3d";
  std::array<uint8_t, 32> publicKey{};
  std::vector<std::string> serverFlags;  // more flags for the REALITY server, set before start
  // What the dials to this server report to, as one engine's dials would.
  std::shared_ptr<vlessmini::DialRecord> record = std::make_shared<vlessmini::DialRecord>();


  // Starts everything; with `viaV2ray` the REALITY server hands each stream to v2ray. Returns an
  // empty text on success, or what failed.
  std::string start(bool viaV2ray);
  void stop();
  std::string realityLog() { return reality ? reality->output() : ""; }
  // How many times the REALITY server's log holds `line`.
  int realityLogCount(const std::string& line);

  // The dial target for the running REALITY server; its dials report to `record`.
  std::shared_ptr<vlessmini::UpstreamServer> server() const;
};

// Runs `body` as a coroutine on a fresh io_context for at most `limit`.
void runFor(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit);

}  // namespace realitytest
