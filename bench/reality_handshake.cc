// REALITY handshake cost, two figures:
//  1. Client CPU per handshake (ClientHello built twice and sealed, then the whole TLS 1.3
//     handshake with the certificate check) against an in-memory server, next to the sum of the
//     handshake's public-key and symmetric primitives measured in the same run: X25519 key
//     generation and two agreements (REALITY and ECDHE), Ed25519 verify (CertificateVerify),
//     HKDF (the REALITY key), AES-256-GCM seal (the session id) and HMAC-SHA512 (the
//     certificate). Goal: at most 2x.
//  2. Full dials per second (TCP connect, REALITY handshake, VLESS header) against the
//     development REALITY server on loopback, one dial at a time and several at once.
//
//   reality_handshake [handshakes for figure 1, default 400] [seconds for figure 2, default 3]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tls/client.h"
#include "tls/server.h"
#include "tls/test_util.h"
#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/reality.h"
#include "vlessmini/proxy/server_params.h"

namespace {

using base::Bytes;

double threadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Client CPU seconds spent in one handshake; the server's share runs outside the clock.
double helloCpu = 0;   // of the client's share: the ClientHello built, edited and sealed
double verifyCpu = 0;  // of the client's share: the REALITY certificate check

double oneHandshake(const tls::X25519Key& serverKey, const vlessmini::VlessConfig& cfg, double& serverCpu) {
  double clientCpu = 0;
  double t0 = threadCpu();
  auto v = std::make_shared<vlessmini::RealityVerifier>();
  tls::ClientConfig cc = vlessmini::realityClientConfig(cfg, v);
  cc.verifyPeerCertificate = [v](const std::vector<Bytes>& certs) {
    double c0 = threadCpu();
    auto st = v->verify(certs);
    verifyCpu += threadCpu() - c0;
    return st;
  };
  tls::Client client(std::move(cc));
  if (!vlessmini::prepareRealityHello(client, cfg, *v, static_cast<uint32_t>(vlessmini::systemUnixNow())) ||
      !client.start()) {
    std::fprintf(stderr, "client setup failed\n");
    std::exit(1);
  }
  clientCpu += threadCpu() - t0;
  helloCpu += threadCpu() - t0;

  // The server's side: the genuine certificate for this client's key.
  double s0 = threadCpu();
  auto hello = tls::ClientHello::parse(client.rawHello());
  Bytes pub;
  for (const auto& ks : hello->find(tls::ext::kKeyShare)->keyShares) {
    if (ks.group == tls::group::kX25519) pub = ks.data;
  }
  auto authKey = vlessmini::deriveRealityAuthKey(*serverKey.sharedSecret(pub), hello->random);
  auto cert = tls::testing::makeEd25519Cert("reality");
  Bytes edPub(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(cert.key.get(), edPub.data(), &len);
  auto mac = vlessmini::realityCertSignature(authKey, edPub);
  std::copy(mac.begin(), mac.end(), cert.der.end() - 64);
  tls::ServerConfig sc;
  sc.certificateChain = {cert.der};
  sc.privateKey = std::move(cert.key);
  tls::Server server(std::move(sc));
  serverCpu += threadCpu() - s0;

  while (!client.handshakeDone() && !client.failure()) {
    s0 = threadCpu();
    tls::testing::deliver(client, server);
    serverCpu += threadCpu() - s0;
    // deliver() runs the receiving side: here the client.
    t0 = threadCpu();
    tls::testing::deliver(server, client);
    clientCpu += threadCpu() - t0;
  }
  if (client.failure() || !v->verified) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  return clientCpu;
}

template <class F>
double perCall(int n, F f) {
  double t0 = threadCpu();
  for (int i = 0; i < n; ++i) f();
  return (threadCpu() - t0) / n;
}

double primitivesSum(int n) {
  auto rng = tls::systemRandom();
  auto peer = *tls::X25519Key::generate(rng);
  double keygen = perCall(n, [&] { (void)tls::X25519Key::generate(rng); });
  double agree = perCall(n, [&] { (void)peer.sharedSecret(peer.publicKey()); });
  auto cert = tls::testing::makeEd25519Cert("p");
  Bytes msg(130, 0x20);
  auto sig = *tls::signEd25519(cert.key.get(), msg);
  double verify = perCall(n, [&] {
    (void)tls::verifySignature(tls::sigscheme::kEd25519, cert.key.get(), msg, sig);
  });
  std::array<uint8_t, 32> random{}, shared{};
  double hkdf = perCall(n, [&] { (void)vlessmini::deriveRealityAuthKey(shared, random); });
  vlessmini::RealityKey key{};
  vlessmini::RealitySessionPlain plain{};
  Bytes aad(1800, 1);
  std::array<uint8_t, 32> out{};
  double seal = perCall(n, [&] { (void)vlessmini::sealRealitySessionId(key, random, plain, aad, out); });
  double hmac = perCall(n, [&] { (void)vlessmini::realityCertSignature(key, random); });
  double sum = keygen + 2 * agree + verify + hkdf + seal + hmac;
  std::printf("primitives (us): x25519 keygen %.1f, agreement %.1f (x2), ed25519 verify %.1f, hkdf %.1f, "
              "aes-gcm seal %.1f, hmac-sha512 %.1f; sum %.1f\n",
              keygen * 1e6, agree * 1e6, verify * 1e6, hkdf * 1e6, seal * 1e6, hmac * 1e6, sum * 1e6);
  return sum;
}

void dialsPerSecond(int seconds, int parallel) {
  auto key = *tls::X25519Key::generate(tls::systemRandom());
  tls::testing::ChildProcess dev(QV_DEVSERVICE,
                                 {"reality", "--listen", "127.0.0.1:0", "--private-key",
                                  vlessmini::base64URLEncode(key.privateKey()), "--short-ids", "01",
                                  "--dest", "127.0.0.1:9"});
  if (!dev.waitFor("listening 127.0.0.1:", std::chrono::seconds(10))) {
    std::fprintf(stderr, "devservice did not start\n");
    return;
  }
  std::string out = dev.output();
  int port = std::stoi(out.substr(out.find("listening 127.0.0.1:") + 20));
  auto server = std::make_shared<vlessmini::UpstreamServer>();
  server->config = *vlessmini::parseServerParams("127.0.0.1", port, "00000000000000000000000000000001",
                                                 vlessmini::base64URLEncode(key.publicKey()), "01", "www.example.com");
  asio::io_context io;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int done = 0, failed = 0;
  for (int p = 0; p < parallel; ++p) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (std::chrono::steady_clock::now() < until) {
        // The destination is never reached: the server learns it only after the handshake.
        auto c = co_await vlessmini::dialVLESS(server, "127.0.0.1", 9);
        if (c) {
          ++done;
          (*c)->close();
        } else {
          ++failed;
        }
      }
    }, asio::detached);
  }
  auto t0 = std::chrono::steady_clock::now();
  io.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("dials against devservice, %d at a time: %.0f per second (%d in %.1f s, %d failed)\n", parallel,
              done / secs, done, secs, failed);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 400;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto serverKey = *tls::X25519Key::generate(tls::systemRandom());
  vlessmini::VlessConfig cfg;
  cfg.serverName = "www.example.com";
  cfg.publicKey = serverKey.publicKey();
  cfg.shortID = {1};
  double serverCpu = 0, clientCpu = 0;
  for (int i = 0; i < 20; ++i) oneHandshake(serverKey, cfg, serverCpu);  // warm-up
  serverCpu = 0;
  helloCpu = verifyCpu = 0;
  for (int i = 0; i < n; ++i) clientCpu += oneHandshake(serverKey, cfg, serverCpu);
  double perHandshake = clientCpu / n;
  double sum = primitivesSum(n);
  std::printf("client CPU per REALITY handshake: %.1f us (server side %.1f us); primitives sum %.1f us; "
              "ratio %.2fx (goal <= 2x)\n",
              perHandshake * 1e6, serverCpu / n * 1e6, sum * 1e6, perHandshake / sum);
  std::printf("  of the client's share: ClientHello built and sealed %.1f us, REALITY certificate check %.1f us, "
              "the rest of the TLS handshake %.1f us\n",
              helloCpu / n * 1e6, verifyCpu / n * 1e6, (perHandshake - helloCpu / n - verifyCpu / n) * 1e6);
  dialsPerSecond(seconds, 1);
  dialsPerSecond(seconds, 4);
  return 0;
}
