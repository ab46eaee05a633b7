#include "reality_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <httplib.h>

#include "base/format.h"
#include "base/run.h"
#include "loopback_port.h"
#include "vlessmini/proxy/server_params.h"

namespace realitytest {

using namespace std::chrono_literals;

namespace {

// A loopback socket of `type` bound to a free port; the port is written to `port`.
int boundLoopback(int type, uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

RecordingTlsServer::RecordingTlsServer(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return;
  }
  fd_ = boundLoopback(SOCK_STREAM, port_);
  if (fd_ < 0 || listen(fd_, 16) != 0) {
    SSL_CTX_free(ctx);
    return;
  }
  thread_ = std::thread([this, ctx] {
    loop(ctx);
    SSL_CTX_free(ctx);
  });
}

RecordingTlsServer::~RecordingTlsServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void RecordingTlsServer::loop(void* ctxp) {
  auto* ctx = static_cast<SSL_CTX*>(ctxp);
  while (!stop_) {
    if (!readable(fd_, 100)) continue;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    ++accepted_;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) appBytes_ += static_cast<uint64_t>(n);
    }
    SSL_free(ssl);
    close(c);
    ++ended_;
  }
}

bool RecordingTlsServer::waitEnded(int n, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ended_ < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

UdpEcho::UdpEcho() {
  fd_ = boundLoopback(SOCK_DGRAM, port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (!readable(fd_, 100)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

struct PageServer::Impl {
  httplib::Server server;
};

std::string PageServer::body() {
  std::string b = "<html>quorvantis test page\n";
  for (int i = 0; i < 2000; ++i) b += base::cat("line ", i, " of the page\n");
  return b + "</html>\n";
}

PageServer::PageServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(body(), "text/html");
  });
  int port = impl_->server.bind_to_any_port(address);
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(10ms);
}

PageServer::~PageServer() {
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Peers::start(bool viaV2ray) {
  dir = std::filesystem::temp_directory_path() / base::cat("qv-reality-", getpid(), "-", viaV2ray ? "v2" : "own");
  std::filesystem::create_directories(dir);
  certFile = (dir / "dest.pem").string();
  keyFile = (dir / "dest.key").string();
  base::RunOptions quiet;
  quiet.log = [](std::string_view) {};
  quiet.limit = 60s;
  auto r = base::run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile, "-out",
                                 certFile, "-days", "2", "-subj", "/CN=dest.example"},
                     quiet);
  if (r.err) return "openssl req: " + r.output;
  dest = std::make_unique<RecordingTlsServer>(certFile, keyFile);
  if (dest->port() == 0) return "dest did not start";
  page = std::make_unique<PageServer>();
  echo = std::make_unique<UdpEcho>();

  auto key = tls::X25519Key::generate(tls::systemRandom());
  if (!key) return key.error().message();
  publicKey = key->publicKey();

  std::vector<std::string> args = {"reality", "--listen", "127.0.0.1:0", "--private-key",
                                   vlessmini::base64URLEncode(key->privateKey()), "--short-ids",
                                   "ffee," + shortID, "--dest", base::cat("127.0.0.1:", dest->port())};
  if (viaV2ray) {
    uint16_t vport = testsupport::freeLoopbackPort();
    std::string config = base::cat(R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )", vport, R"(, "protocol": "vless",
    "settings": {"clients": [{"id": ")", uuid, R"("}], "decryption": "none"},
    "streamSettings": {"network": "tcp", "security": "none"}}],
  "outbounds": [{"protocol": "freedom"}]
})");
    std::string file = (dir / "v2ray.json").string();
    std::ofstream(file) << config;
    v2ray = std::make_unique<tls::testing::ChildProcess>("v2ray", std::vector<std::string>{"-config", file});
    if (!v2ray->started() || !v2ray->waitFor("started", 20s)) return "v2ray did not start: " + v2ray->output();
    args.insert(args.end(), {"--vless-upstream", base::cat("127.0.0.1:", vport)});
  } else {
    args.insert(args.end(), {"--uuid", uuid});
  }
  args.insert(args.end(), serverFlags.begin(), serverFlags.end());
  reality = std::make_unique<tls::testing::ChildProcess>(QV_DEVSERVICE, args);
  if (!reality->started() || !reality->waitFor("listening 127.0.0.1:", 20s)) {
    return "devservice did not start: " + reality->output();
  }
  std::string out = reality->output();
  size_t at = out.find("listening 127.0.0.1:") + std::string("listening 127.0.0.1:").size();
  realityPort = static_cast<uint16_t>(std::stoi(out.substr(at)));
  return "";
}

int Peers::realityLogCount(const std::string& line) {
  const std::string log = realityLog();
  int n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
  return n;
}

void Peers::stop() {
  reality.reset();
  v2ray.reset();
  echo.reset();
  page.reset();
  dest.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

std::shared_ptr<vlessmini::UpstreamServer> Peers::server() const {
  auto s = std::make_shared<vlessmini::UpstreamServer>();
  auto cfg = vlessmini::parseServerParams("127.0.0.1", realityPort, uuid, vlessmini::base64URLEncode(publicKey),
                                          shortID, "www.example.com");
  s->config = *cfg;
  s->record = record;
  return s;
}

void runFor(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(limit);
}

}  // namespace realitytest
