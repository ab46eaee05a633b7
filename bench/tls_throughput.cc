// Bulk throughput of our TLS 1.3 client stream against OpenSSL's libssl client, in the same run,
// over loopback TCP to one libssl TLS 1.3 server, with the same cipher suite, in 16 KiB writes.
// For each suite and direction it prints both rates and their ratio (ours / libssl; above 1.0 is
// faster). Each figure is the best of several runs.
//
//   tls_throughput [megabytes per run, default 256] [runs, default 3]
//
// A connection starts with a 9-byte request from the client: 'U' (the client uploads) or 'D'
// (the server sends), then the byte count. The transfer ends with close_notify both ways, and
// the time runs from the first byte of the request to the client seeing the server's close_notify.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tls/stream.h"

namespace {

constexpr size_t kChunk = 16384;
using Clock = std::chrono::steady_clock;

void die(const char* what) {
  std::fprintf(stderr, "tls_throughput: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A self-signed ECDSA P-256 certificate for the server.
void makeCert(EVP_PKEY** key, X509** cert) {
  *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(*cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(*cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(*cert), 3600);
  X509_set_pubkey(*cert, *key);
  X509_NAME* name = X509_get_subject_name(*cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(*cert, name);
  if (X509_sign(*cert, *key, EVP_sha256()) == 0) die("cannot sign certificate");
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The libssl server: serves connections one after another until the process ends.
class Server {
 public:
  explicit Server(const char* suite) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, suite);
    SSL_CTX_set_num_tickets(ctx_, 0);
    EVP_PKEY* key;
    X509* cert;
    makeCert(&key, &cert);
    if (SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) die("server key");
    EVP_PKEY_free(key);
    X509_free(cert);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void loop() {
    std::vector<char> buf(kChunk);
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      setNoDelay(c);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      char req[9];
      if (SSL_accept(ssl) == 1 && readExactly(ssl, req, 9)) {
        uint64_t n = 0;
        std::memcpy(&n, req + 1, 8);
        if (req[0] == 'U') {
          while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
          }
          SSL_shutdown(ssl);
        } else {
          std::memset(buf.data(), 'd', buf.size());
          for (uint64_t sent = 0; sent < n; sent += kChunk) {
            if (SSL_write(ssl, buf.data(), static_cast<int>(kChunk)) <= 0) break;
          }
          SSL_shutdown(ssl);
          while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
          }
        }
      }
      SSL_free(ssl);
      close(c);
    }
  }
  static bool readExactly(SSL* ssl, char* p, int n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, n);
      if (r <= 0) return false;
      p += r;
      n -= r;
    }
    return true;
  }

  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void request(char out[9], char dir, uint64_t n) {
  out[0] = dir;
  std::memcpy(out + 1, &n, 8);
}

// One transfer with the libssl client; seconds taken.
double runLibssl(uint16_t port, const char* suite, char dir, uint64_t bytes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, suite);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  setNoDelay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("libssl handshake");
  std::vector<char> buf(kChunk, 'u');
  char req[9];
  request(req, dir, bytes);
  auto start = Clock::now();
  SSL_write(ssl, req, 9);
  if (dir == 'U') {
    for (uint64_t sent = 0; sent < bytes; sent += kChunk) {
      if (SSL_write(ssl, buf.data(), static_cast<int>(kChunk)) <= 0) die("libssl write");
    }
    SSL_shutdown(ssl);
    while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
  } else {
    uint64_t got = 0;
    int r;
    while ((r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) got += static_cast<uint64_t>(r);
    if (got != bytes) die("libssl download short");
    SSL_shutdown(ssl);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return secs;
}

// One transfer with our stream; seconds taken.
double runOurs(uint16_t port, char dir, uint64_t bytes) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::io_context io;
  double secs = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket sock(io);
        auto [ec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
        if (ec) die("connect");
        sock.set_option(asio::ip::tcp::no_delay(true));
        tls::ClientConfig cfg;
        cfg.serverName = "bench";
        cfg.verifyPeerCertificate = [](const std::vector<base::Bytes>&) { return base::ok(); };
        tls::Stream s(std::move(sock), std::move(cfg));
        if (auto st = co_await s.handshake(); !st) die(st.error().message().c_str());
        std::vector<uint8_t> buf(kChunk, 'u');
        char req[9];
        request(req, dir, bytes);
        auto start = Clock::now();
        if (!co_await s.write(base::ByteView(reinterpret_cast<uint8_t*>(req), 9))) die("write");
        if (dir == 'U') {
          for (uint64_t sent = 0; sent < bytes; sent += kChunk) {
            if (!co_await s.write(buf)) die("our write");
          }
          if (!co_await s.shutdown()) die("shutdown");
          for (;;) {
            auto n = co_await s.readSome(buf);
            if (!n) {
              if (!n.error().Is(tls::eofError())) die(n.error().message().c_str());
              break;
            }
          }
        } else {
          uint64_t got = 0;
          for (;;) {
            auto n = co_await s.readSome(buf);
            if (!n) {
              if (!n.error().Is(tls::eofError())) die(n.error().message().c_str());
              break;
            }
            got += *n;
          }
          if (got != bytes) die("our download short");
          (void)co_await s.shutdown();
        }
        secs = std::chrono::duration<double>(Clock::now() - start).count();
      },
      asio::detached);
  io.run();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  uint64_t bytes = mb << 20;
  struct Suite {
    const char* name;
  } suites[] = {{"TLS_AES_128_GCM_SHA256"}, {"TLS_AES_256_GCM_SHA384"}, {"TLS_CHACHA20_POLY1305_SHA256"}};
  std::printf("TLS 1.3 bulk throughput, loopback, %llu MiB per run, 16 KiB writes, best of %d\n",
              static_cast<unsigned long long>(mb), runs);
  for (const auto& suite : suites) {
    Server server(suite.name);
    for (char dir : {'U', 'D'}) {
      double ours = 1e9, ref = 1e9;
      for (int i = 0; i < runs; ++i) {
        // Alternate which goes first so neither always meets a warmer machine.
        if (i % 2 == 0) {
          ours = std::min(ours, runOurs(server.port(), dir, bytes));
          ref = std::min(ref, runLibssl(server.port(), suite.name, dir, bytes));
        } else {
          ref = std::min(ref, runLibssl(server.port(), suite.name, dir, bytes));
          ours = std::min(ours, runOurs(server.port(), dir, bytes));
        }
      }
      double mbOurs = static_cast<double>(mb) / ours, mbRef = static_cast<double>(mb) / ref;
      std::printf("%-30s %-8s ours %8.1f MiB/s  libssl %8.1f MiB/s  ratio %.2f\n", suite.name,
                  dir == 'U' ? "upload" : "download", mbOurs, mbRef, mbOurs / mbRef);
      std::fflush(stdout);
    }
  }
  return 0;
}
