// Test helpers for the ipc tests: a fake tunnel, a running server, raw HTTP exchanges.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "close_on_exec.h"
#include "socket_io.h"
#include "ipc/server.h"
#include "ipc/tunnel_control.h"

namespace ipc::testing {

using namespace std::chrono_literals;

// A server identity, key and short id that pass the door's checks.
inline constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr const char* kPublicKey = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";

// The body of a connect request that the door lets through: `fields` (JSON members, without
// braces) and then the server's identity, key and short id.
inline std::string connectBody(const std::string& fields) {
  return "{" + fields + (fields.empty() ? "" : ",") + R"("uuid":")" + kUuid +
         R"(","public_key":")" + kPublicKey + R"(","short_id":"0a"})";
}

// Holds its own lock for the whole of Up, as the real tunnel does, so reads wait for a bring-up.
class FakeTunnel : public TunnelControl {
 public:
  base::Status Up(const session::Params& p) override {
    ++upsBegun_;
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("Up");
    ups_.push_back(p);
    rx_ = 0;
    tx_ = 0;
    std::this_thread::sleep_for(upDelay);
    if (!upError.empty()) {
      state_ = "disconnected";
      return base::Error(upError);
    }
    state_ = "connected";
    since_ = std::chrono::system_clock::now();
    return base::ok();
  }
  base::Status SetBypass(const session::Bypass& rules) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("SetBypass");
    if (state_ != "connected") return base::Error::WithDetail("not connected", NotConnected{});
    bypassSets_.push_back(rules);
    return base::ok();
  }
  base::Status AdmitOutside(int64_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != "connected") return base::Error::WithDetail("not connected", NotConnected{});
    admitted_.push_back(pid);
    return base::ok();
  }
  std::vector<int64_t> admitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return admitted_;
  }
  std::vector<session::Bypass> bypassSets() {
    std::lock_guard<std::mutex> lock(mu_);
    return bypassSets_;
  }
  void Down() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("Down");
    state_ = "disconnected";
    since_ = {};
  }
  std::string Health() override { return health; }
  std::string State() override {
    std::this_thread::sleep_for(stateDelay);
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  std::chrono::system_clock::time_point Since() override {
    std::lock_guard<std::mutex> lock(mu_);
    return sinceOverride.value_or(since_);
  }
  std::string Stats() override { return stats; }
  std::pair<uint64_t, uint64_t> Counters() override { return {rx_.load(), tx_.load()}; }

  // Bring-ups asked for so far, counted as they arrive: unlike calls(), also while one holds
  // the lock.
  int upsBegun() const { return upsBegun_.load(); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<session::Params> ups() {
    std::lock_guard<std::mutex> lock(mu_);
    return ups_;
  }
  void setCounters(uint64_t rx, uint64_t tx) {
    rx_ = rx;
    tx_ = tx;
  }

  // Set before the server runs.
  std::string upError;  // Up fails with this text when it is not empty
  std::chrono::milliseconds upDelay{0};
  std::chrono::milliseconds stateDelay{0};
  std::optional<std::chrono::system_clock::time_point> sinceOverride;
  std::string stats;
  std::string health = "ok";  // what Health gives, in any state

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<session::Params> ups_;
  std::vector<session::Bypass> bypassSets_;
  std::vector<int64_t> admitted_;
  std::string state_ = "disconnected";
  std::chrono::system_clock::time_point since_{};
  std::atomic<uint64_t> rx_{0}, tx_{0};
  std::atomic<int> upsBegun_{0};
};

// Tests run servers side by side in one process: the signals stay the test runner's.
inline ServerTimings noSignals(ServerTimings t) {
  t.quitOnSignals = false;
  return t;
}

// A server running on its own thread on 127.0.0.1 with a port the system picks.
class RunningServer {
 public:
  // `prepare` is called with the server before it runs (keepSessions).
  RunningServer(FakeTunnel& tun, std::string token, int64_t guiPid, bool daemon,
                ServerTimings timings = {}, std::string addr = "127.0.0.1:0",
                const std::function<void(Server&)>& prepare = {})
      : server_(NewServer(addr, token, guiPid, daemon, tun, noSignals(timings),
                          [this](std::string_view line) {
                            std::lock_guard<std::mutex> lock(logMu_);
                            logs_.emplace_back(line);
                          })) {
    if (prepare) prepare(*server_);
    thread_ = std::thread([this] {
      auto r = server_->Run();
      std::lock_guard<std::mutex> lock(logMu_);
      result_ = r.err();
      done_ = true;
    });
    port_ = server_->waitListening(5s);
  }
  ~RunningServer() {
    server_->triggerQuit();
    thread_.join();
  }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  Server& server() { return *server_; }

  // Waits until Run has returned, up to `limit`; whether it did.
  bool waitDone(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  bool done() {
    std::lock_guard<std::mutex> lock(logMu_);
    return done_;
  }
  std::optional<base::Error> result() {
    std::lock_guard<std::mutex> lock(logMu_);
    return result_;
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(logMu_);
    return logs_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::optional<base::Error> result_;
  bool done_ = false;
};

inline int dialLoopback(int port) {
  int fd = testsupport::cloexecSocket(AF_INET, SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `s`, or as much as the peer takes before it goes.
inline void sendAll(int fd, const std::string& s) { testsupport::sendAll(fd, s.data(), s.size()); }

// Everything the peer sends until it closes, or until `limit` passes; `closed` tells which.
inline std::string readUntilClose(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// One answer on a connection that stays open: bytes until the header and as many body bytes as
// its Content-Length says have come, the peer closes, or `limit` passes.
inline std::string readOneAnswer(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto sep = out.find("\r\n\r\n");
    if (sep != std::string::npos) {
      size_t length = 0;
      auto at = out.find("\r\nContent-Length: ");
      if (at != std::string::npos && at < sep) length = std::stoul(out.substr(at + 18));
      if (out.size() >= sep + 4 + length) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;
  bool closed = false;
};

inline RawAnswer parseAnswer(const std::string& text) {
  RawAnswer a;
  auto sep = text.find("\r\n\r\n");
  a.head = text.substr(0, sep);
  if (sep != std::string::npos) a.body = text.substr(sep + 4);
  if (text.size() > 12 && text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(text.substr(9, 3));
  return a;
}

inline std::string header(const RawAnswer& a, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  auto at = a.head.find(key);
  if (at == std::string::npos) return "<none>";
  auto end = a.head.find("\r\n", at + key.size());
  return a.head.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// One request on a new connection that asks to be closed after the answer.
inline RawAnswer exchange(int port, const std::string& method, const std::string& path,
                          const std::optional<std::string>& token, const std::string& body = "",
                          bool sendLength = true) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (token) req += "X-Quorvantis-Token: " + *token + "\r\n";
  if (sendLength && (!body.empty() || method == "POST")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  sendAll(fd, req);
  bool closed = false;
  RawAnswer a = parseAnswer(readUntilClose(fd, 10s, &closed));
  a.closed = closed;
  ::close(fd);
  return a;
}

}  // namespace ipc::testing
