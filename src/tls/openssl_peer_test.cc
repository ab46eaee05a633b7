// The client against an independent TLS 1.3 server: `openssl s_server`, started here on a free
// loopback port with certificates made by the openssl tool. s_server prints what it receives and
// sends what is written to its standard input, and takes one-line commands there ("K" sends a
// KeyUpdate that asks for one back).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/run.h"
#include "loopback_port.h"
#include "status_assertions.h"
#include "tls/stream.h"
#include "tls/test_util.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct CertFiles {
  std::string cert, key;
  Bytes der;
};

class OpensslPeer : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("qv-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    make("p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    make("p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"});
    make("rsa", {"-newkey", "rsa:2048"});
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static CertFiles& cert(const std::string& name) { return certs_[name]; }

  // Starts s_server; false when it does not come up.
  bool startServer(const std::string& certName, const std::string& suite,
                   std::vector<std::string> extra = {"-tls1_3"}) {
    port_ = testsupport::freeLoopbackPort();
    const CertFiles& c = cert(certName);
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", c.cert, "-key", c.key, "-ciphersuites", suite};
    args.insert(args.end(), extra.begin(), extra.end());
    // Unbuffered, so that what s_server prints about its own actions can be waited for.
    args.insert(args.begin(), {"-o0", "openssl"});
    server_ = std::make_unique<testing::ChildProcess>("stdbuf", args);
    return server_->started() && server_->waitFor("ACCEPT", 10s);
  }

  // Connects, runs the handshake and then `body`, all within a bounded run of one io_context.
  base::Status withClient(std::function<asio::awaitable<base::Status>(Stream&)> body) {
    asio::io_context io;
    base::Status result = base::Error("test: client did not finish in time");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket sock(io);
          auto [ec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), port_}, kTuple);
          if (ec) {
            result = asioError(ec);
            co_return;
          }
          ClientConfig cfg;
          cfg.serverName = "localhost";
          cfg.verifyPeerCertificate = [this](const std::vector<Bytes>& certs) {
            seen_ = certs;
            return base::ok();
          };
          Stream s(std::move(sock), std::move(cfg));
          if (auto st = co_await s.handshake(); !st) {
            result = st;
            co_return;
          }
          suite_ = s.client().cipherSuite();
          result = co_await body(s);
        },
        asio::detached);
    io.run_for(60s);
    return result;
  }

  // Reads until `want` bytes have arrived.
  static asio::awaitable<base::Result<std::string>> readN(Stream& s, size_t want) {
    std::string got;
    std::vector<uint8_t> buf(32768);
    while (got.size() < want) {
      auto n = co_await s.readSome(buf);
      if (!n) co_return n.error();
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    co_return got;
  }

  static asio::awaitable<base::Status> send(Stream& s, std::string_view text) {
    co_return co_await s.write(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 protected:
  static void make(const std::string& name, std::vector<std::string> keyArgs) {
    CertFiles f{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string(), {}};
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    args.insert(args.end(), {"-nodes", "-keyout", f.key, "-out", f.cert, "-days", "2", "-subj", "/CN=localhost"});
    base::RunOptions quiet;
    quiet.log = [](std::string_view) {};
    quiet.limit = 60s;
    auto r = base::run("openssl", args, quiet);
    ASSERT_FALSE(r.err) << r.output;
    std::string der = (dir_ / (name + ".der")).string();
    r = base::run("openssl", {"x509", "-in", f.cert, "-outform", "DER", "-out", der}, quiet);
    ASSERT_FALSE(r.err) << r.output;
    std::ifstream in(der, std::ios::binary);
    f.der.assign(std::istreambuf_iterator<char>(in), {});
    certs_[name] = f;
  }

  static inline std::filesystem::path dir_;
  static inline std::map<std::string, CertFiles> certs_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> server_;
  std::vector<Bytes> seen_;
  uint16_t suite_ = 0;
};

struct Combo {
  const char* cert;
  const char* suiteName;
  uint16_t suite;
};

class OpensslCombo : public OpensslPeer, public ::testing::WithParamInterface<Combo> {};

TEST_P(OpensslCombo, HandshakeAndExchange) {
  const Combo& c = GetParam();
  ASSERT_TRUE(startServer(c.cert, c.suiteName)) << server_->output();
  auto st = withClient([&](Stream& s) -> asio::awaitable<base::Status> {
    if (auto w = co_await send(s, "hello from the client\n"); !w) co_return w;
    if (!server_->waitFor("hello from the client", 10s)) co_return base::Error("server did not print the line");
    server_->writeStdin("hello from the server\n");
    auto got = co_await readN(s, 22);
    if (!got) co_return got.error();
    if (*got != "hello from the server\n") co_return base::Error("got " + *got);
    co_return co_await s.shutdown();
  });
  ASSERT_OK(st) << "\n" << server_->output();
  EXPECT_EQ(suite_, c.suite);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], cert(c.cert).der);
}

INSTANTIATE_TEST_SUITE_P(
    CertsAndSuites, OpensslCombo,
    ::testing::Values(Combo{"p256", "TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256},
                      Combo{"p256", "TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384},
                      Combo{"p256", "TLS_CHACHA20_POLY1305_SHA256", suite::kChacha20Poly1305Sha256},
                      Combo{"p384", "TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256},
                      Combo{"p384", "TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384},
                      Combo{"rsa", "TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256},
                      Combo{"rsa", "TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384},
                      Combo{"rsa", "TLS_CHACHA20_POLY1305_SHA256", suite::kChacha20Poly1305Sha256}),
    [](const auto& info) {
      return std::string(info.param.cert) + "_" + std::to_string(info.param.suite);
    });

// Bytes drawn from letters s_server never takes for a command.
std::string payload(size_t n, int seed) {
  static const char kAlphabet[] = "0123456789adefghijtuvwxyz";
  std::string s(n, ' ');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i % 100 == 99) ? '\n' : kAlphabet[(x >> 16) % (sizeof kAlphabet - 1)];
  }
  return s;
}

TEST_F(OpensslPeer, LargeTransferBothWays) {
  ASSERT_TRUE(startServer("p256", "TLS_AES_128_GCM_SHA256")) << server_->output();
  const size_t kSize = 4 << 20;
  std::string up = payload(kSize, 1), down = payload(kSize, 2);
  auto st = withClient([&](Stream& s) -> asio::awaitable<base::Status> {
    if (auto w = co_await send(s, up); !w) co_return w;
    if (!server_->waitFor(up.substr(kSize - 300), 30s)) co_return base::Error("upload incomplete");
    std::thread feeder([&] { server_->writeStdin(down); });
    auto got = co_await readN(s, kSize);
    feeder.join();
    if (!got) co_return got.error();
    if (*got != down) co_return base::Error("download differs");
    co_return base::ok();
  });
  ASSERT_OK(st);
  EXPECT_NE(server_->output().find(up), std::string::npos);
}

TEST_F(OpensslPeer, KeyUpdateBothWays) {
  ASSERT_TRUE(startServer("rsa", "TLS_AES_256_GCM_SHA384")) << server_->output();
  auto st = withClient([&](Stream& s) -> asio::awaitable<base::Status> {
    // The server updates and asks us to: we read under its new key, and our next data goes out
    // after our answer, under our new key.
    // s_server takes a command only when it arrives alone: the next line waits for its report.
    server_->writeStdin("K\n");
    if (!server_->waitFor("SSL_do_handshake -> 1", 10s)) co_return base::Error("server did not update");
    server_->writeStdin("after server update\n");
    auto got = co_await readN(s, 20);
    if (!got) co_return got.error();
    if (*got != "after server update\n") co_return base::Error("got " + *got);
    if (s.client().keyUpdatesReceived() != 1) co_return base::Error("key update not seen");
    if (auto w = co_await send(s, "after client answer\n"); !w) co_return w;
    if (!server_->waitFor("after client answer", 10s)) co_return base::Error("server could not read");

    // Our own update, asking the server for one.
    if (auto u = s.client().sendKeyUpdate(true); !u) co_return u;
    if (auto w = co_await send(s, "after client update\n"); !w) co_return w;
    if (!server_->waitFor("after client update", 10s)) co_return base::Error("server could not read");
    server_->writeStdin("after second server update\n");
    got = co_await readN(s, 27);
    if (!got) co_return got.error();
    if (*got != "after second server update\n") co_return base::Error("got " + *got);
    if (s.client().keyUpdatesReceived() != 2) co_return base::Error("requested update not seen");
    co_return base::ok();
  });
  ASSERT_OK(st) << "\n" << server_->output();
}

TEST_F(OpensslPeer, CloseNotifyIsEndOfStreamAndBareEofIsAnError) {
  ASSERT_TRUE(startServer("p256", "TLS_AES_128_GCM_SHA256")) << server_->output();
  auto st = withClient([&](Stream& s) -> asio::awaitable<base::Status> {
    // s_server answers our close_notify with its own (its "Q" command would just drop the socket).
    if (auto sd = co_await s.shutdown(); !sd) co_return sd;
    std::vector<uint8_t> buf(100);
    auto n = co_await s.readSome(buf);
    if (n.ok()) co_return base::Error("read data instead of the end");
    if (!n.error().Is(eofError())) co_return n.error();
    co_return base::ok();
  });
  ASSERT_OK(st) << "\n" << server_->output();

  ASSERT_TRUE(startServer("p256", "TLS_AES_128_GCM_SHA256")) << server_->output();
  st = withClient([&](Stream& s) -> asio::awaitable<base::Status> {
    server_->kill();
    std::vector<uint8_t> buf(100);
    auto n = co_await s.readSome(buf);
    // A killed server may end with a FIN or a reset; neither is the end of the stream.
    if (n.ok()) co_return base::Error("read data instead of an error");
    if (n.error().Is(eofError())) co_return base::Error("a dropped connection read as a clean end");
    co_return base::ok();
  });
  ASSERT_OK(st);
}

TEST_F(OpensslPeer, RefusedHandshakes) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string want;
  };
  std::vector<Case> cases = {
      {"TLS 1.2 only server", {"-tls1_2"}, "tls: server does not speak TLS 1.3"},
      // P-384 is listed but has no key share, so the server has to ask again.
      {"server wants another group", {"-tls1_3", "-groups", "P-384"},
       "tls: server sent HelloRetryRequest, which this client does not support"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(startServer("p256", "TLS_AES_128_GCM_SHA256", c.flags)) << server_->output();
    auto st = withClient([](Stream&) -> asio::awaitable<base::Status> { co_return base::ok(); });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tls
