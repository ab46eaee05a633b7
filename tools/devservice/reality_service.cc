#include "reality_service.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/rand_token.h"
#include "tls/server.h"
#include "tls/stream.h"
#include "vlessmini/proxy/reality.h"
#include "vlessmini/relay/udp_framing.h"

namespace devservice {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using base::ByteView;
using base::Bytes;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kHelloLimit = 10s;
constexpr auto kConnectLimit = 10s;
constexpr size_t kMaxHelloBytes = 64 * 1024;
// What one turn of a pump moves: four full records, so a bulk flow costs one read, one write
// and one wake-up per 64 KiB rather than per record (the client's stream seals as much per write).
constexpr size_t kPumpBuffer = 4 * tls::kMaxPlaintext;
// Threads that carry the connections (the accepting loop is one more).
constexpr size_t kWorkers = 4;
constexpr size_t kMaxRequestHeader = 1 + 16 + 1 + 255 + 1 + 2 + 1 + 1 + 255;

void logf(const std::string& text) { base::logLine("devservice: reality: " + text); }

// A TLS 1.3 server session over a socket, driven like the client's tls::Stream.
class ServerSession {
 public:
  ServerSession(tcp::socket sock, tls::ServerConfig cfg)
      : sock_(std::move(sock)), conn_(std::make_unique<tls::Server>(std::move(cfg))) {}

  tcp::socket& socket() { return sock_; }

  // `already` holds the bytes the ClientHello came in, read before the session was made.
  asio::awaitable<base::Status> handshake(ByteView already) {
    // The bytes may exceed one read buffer, so they go in piece by piece, with a new buffer asked
    // for each time. A recorded failure stops the feeding and is returned by the loop below. The
    // caller must keep the storage behind `already` alive until this loop is done.
    while (!already.empty() && !conn_->failure()) {
      std::span<uint8_t> buf = conn_->readBuffer();
      size_t n = std::min(buf.size(), already.size());
      std::memcpy(buf.data(), already.data(), n);
      already = already.subspan(n);
      // Output already queued is still sent before the error is returned; the result of that last
      // flush does not matter any more.
      if (auto st = conn_->received(n); !st) {
        (void)co_await flush();
        co_return st;
      }
    }
    for (;;) {
      // Flushing comes before both checks, so the peer gets the final output whether the handshake
      // has just failed or just finished. Testing handshakeDone first could return with bytes
      // still queued.
      if (auto st = co_await flush(); !st) co_return st;
      if (conn_->failure()) co_return *conn_->failure();
      if (conn_->handshakeDone()) co_return base::ok();
      std::span<uint8_t> buf = conn_->readBuffer();
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (ec) co_return tls::asioError(ec);
      if (auto st = conn_->received(n); !st) {
        (void)co_await flush();
        co_return st;
      }
    }
  }

  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> out) {
    for (;;) {
      auto got = conn_->readApp(out);
      // Zero means no application data is ready yet, so more records are read from the socket.
      // Callers therefore see either an error or at least one byte, and their loops need no case
      // for an empty read.
      if (!got || *got > 0) co_return got;
      std::span<uint8_t> buf = conn_->readBuffer();
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      // A TCP end of stream met while waiting for records is an error here, not a normal end of
      // data.
      if (ec == asio::error::eof) co_return base::Error("tls: unexpected EOF");
      if (ec) co_return tls::asioError(ec);
      if (auto st = conn_->received(n); !st) co_return st.error();
    }
  }

  asio::awaitable<base::Status> write(ByteView data) {
    // Encrypts into the session's output queue, then sends it. After the handshake only one
    // coroutine at a time may write, as two overlapping async_write calls on one socket would mix
    // their bytes; the pumps keep to this by having one side read and the other write.
    if (auto st = conn_->writeApp(data); !st) co_return st;
    co_return co_await flush();
  }

  asio::awaitable<base::Status> shutdown() {
    if (auto st = conn_->closeNotify(); !st) co_return st;
    // The close notification has to leave before the send side is shut, or the peer would see a
    // bare end of stream. The receive side stays open, so the other direction can finish.
    auto st = co_await flush();
    std::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return st;
  }

 private:
  asio::awaitable<base::Status> flush() {
    while (!conn_->output().empty()) {
      ByteView out = conn_->output();
      auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(out.data(), out.size()), kTuple);
      // Bytes that did go out are dropped from the queue even when the write failed part way, so
      // the check of ec comes after.
      conn_->consumeOutput(n);
      if (ec) co_return tls::asioError(ec);
    }
    co_return base::ok();
  }

  tcp::socket sock_;
  std::unique_ptr<tls::Server> conn_;
};

void closeQuietly(tcp::socket& s) {
  std::error_code ignored;
  s.close(ignored);
}

// Closes `sock` when the timer fires first; the timer is cancelled by the caller.
void closeOnExpiry(asio::steady_timer& timer, std::shared_ptr<tcp::socket> sock) {
  // Cancelling the timer runs the handler with an error set, which leaves the socket alone. The
  // captured pointer keeps the socket object valid until the handler has run, even if the
  // coroutine has already returned.
  timer.async_wait([sock](std::error_code ec) {
    if (!ec) closeQuietly(*sock);
  });
}

struct HelloBytes {
  Bytes wire;     // every byte read so far, as it came
  Bytes message;  // the ClientHello handshake message, when the records carried one
  // True only when message holds one whole ClientHello; on false, wire is all the caller can use.
  bool tls = false;
};

// Reads whole records until the first handshake message is complete. Anything that is not a
// TLS handshake record ends the read with tls = false, and goes to the dest as it is.
asio::awaitable<base::Result<HelloBytes>> readClientHello(tcp::socket& sock) {
  HelloBytes h;
  size_t at = 0;  // start of the next record in wire
  std::array<uint8_t, 4096> buf;
  for (;;) {
    // A record has a 5-byte header: type, two version bytes, and a big-endian length. The header
    // 16 03 01 02 00 gives a length of 512, so the record is complete once 517 bytes follow `at`.
    // An incomplete one leaves the loop to read more.
    while (h.wire.size() - at >= 5) {
      if (h.wire[at] != 22) co_return h;
      size_t len = (size_t{h.wire[at + 3]} << 8) | h.wire[at + 4];
      if (len == 0 || len > tls::kMaxPlaintext) co_return h;
      if (h.wire.size() - at < 5 + len) break;
      // Payloads are joined without their headers, since one handshake message may be split over
      // several records.
      h.message.insert(h.message.end(), h.wire.begin() + at + 5, h.wire.begin() + at + 5 + len);
      at += 5 + len;
      if (h.message.size() >= 4) {
        // The handshake header is a type byte and a 24-bit length that does not count the header
        // itself. For 01 00 01 fc that is 508, so want is 512.
        size_t want = 4 + ((size_t{h.message[1]} << 16) | (size_t{h.message[2]} << 8) | h.message[3]);
        // The declared size is checked as soon as the header is in, so an oversized hello is given
        // up early instead of being collected to the limit.
        if (h.message[0] != tls::hs::kClientHello || want > kMaxHelloBytes) co_return h;
        if (h.message.size() >= want) {
          // Cuts off handshake bytes that follow the hello in the same record, because
          // authentication covers exactly the hello. They remain in wire for the session.
          h.message.resize(want);
          h.tls = true;
          co_return h;
        }
      }
    }
    // Bounds memory for input that never completes a hello. The test runs between reads, so wire
    // can pass the limit by at most one 4096-byte buffer.
    if (h.wire.size() > kMaxHelloBytes) co_return h;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return tls::asioError(ec);
    h.wire.insert(h.wire.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}

struct Auth {
  std::string refusal;  // empty when authenticated
  vlessmini::RealityKey key{};
  std::string shortID;
  std::string version;
};

Auth authenticate(const RealityServiceConfig& cfg, const tls::ClientHello& ch, ByteView raw) {
  Auth a;
  if (ch.sessionId.size() != 32) {
    a.refusal = "session id is not 32 bytes";
    return a;
  }
  const tls::Extension* shares = ch.find(tls::ext::kKeyShare);
  const tls::KeyShareEntry* x25519 = nullptr;
  if (shares != nullptr) {
    for (const auto& ks : shares->keyShares) {
      if (ks.group == tls::group::kX25519 && ks.data.size() == 32) x25519 = &ks;
    }
  }
  if (x25519 == nullptr) {
    a.refusal = "no X25519 key share";
    return a;
  }
  auto key = tls::X25519Key::fromPrivate(ByteView(cfg.privateKey));
  if (!key) {
    a.refusal = key.error().message();
    return a;
  }
  auto shared = key->sharedSecret(x25519->data);
  if (!shared) {
    a.refusal = shared.error().message();
    return a;
  }
  a.key = vlessmini::deriveRealityAuthKey(*shared, ch.random);
  Bytes aad(raw.begin(), raw.end());
  std::fill(aad.begin() + tls::kHelloSessionIdOffset, aad.begin() + tls::kHelloSessionIdOffset + 32, 0);
  auto plain = vlessmini::openRealitySessionId(a.key, ch.random, ch.sessionId, aad);
  if (!plain) {
    a.refusal = plain.error().message();
    return a;
  }
  a.version = base::cat(int((*plain)[0]), ".", int((*plain)[1]), ".", int((*plain)[2]));
  int64_t t = (int64_t{(*plain)[4]} << 24) | ((*plain)[5] << 16) | ((*plain)[6] << 8) | (*plain)[7];
  int64_t diff = vlessmini::systemUnixNow() - t;
  std::array<uint8_t, 8> sid;
  std::copy(plain->begin() + 8, plain->end(), sid.begin());
  a.shortID = base::hexEncode(sid);
  if (diff > cfg.maxTimeDiff || diff < -cfg.maxTimeDiff) {
    a.refusal = base::cat("client time is off by ", diff, "s");
    return a;
  }
  if (std::find(cfg.shortIds.begin(), cfg.shortIds.end(), sid) == cfg.shortIds.end()) {
    a.refusal = "unknown short id " + a.shortID;
    return a;
  }
  return a;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A self-signed certificate for a fresh Ed25519 key, its signature field then overwritten with
// the HMAC that proves the REALITY key to the client.
base::Result<std::pair<Bytes, tls::Pkey>> makeRealityCertificate(const vlessmini::RealityKey& authKey) {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // The steps stop at the first failure, and the context is freed on both paths before the result
  // is looked at.
  bool ok = kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &raw) == 1;
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return base::Error("cannot make an Ed25519 key: " + tls::opensslErrorText());
  tls::Pkey key(raw);

  std::unique_ptr<X509, X509Free> cert(X509_new());
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day from now, which leaves room for clocks that differ a
  // little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 takes no separate digest, hence the null. Signing for real fills in the algorithm
  // fields and makes room for 64 signature bytes, which are replaced below.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) {
    return base::Error("cannot sign the certificate: " + tls::opensslErrorText());
  }
  int len = i2d_X509(cert.get(), nullptr);
  // The first i2d_X509 call only measures. More than 64 bytes are needed because the last 64 are
  // overwritten.
  if (len <= 64) return base::Error("cannot encode the certificate");
  Bytes der(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past what it wrote, so it gets a copy and der keeps its
  // start.
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);

  std::array<uint8_t, 32> pub{};
  size_t pubLen = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen);
  // An Ed25519 signature is 64 bytes and the signature BIT STRING ends the certificate.
  auto mac = vlessmini::realityCertSignature(authKey, pub);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  return std::make_pair(std::move(der), std::move(key));
}

// Copies one way until end of stream or an error, then half-closes the other side.
asio::awaitable<void> pumpPlain(tcp::socket& from, tcp::socket& to, uint64_t& count) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kPumpBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kPumpBuffer), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kTuple);
    count += wn;
    if (wec) {
      closeQuietly(from);
      break;
    }
  }
  std::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> pumpToSession(tcp::socket& from, ServerSession& to) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kPumpBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kPumpBuffer), kTuple);
    if (ec) break;
    if (!co_await to.write(ByteView(buf.get(), n))) {
      closeQuietly(from);
      co_return;
    }
  }
  (void)co_await to.shutdown();
}

asio::awaitable<void> pumpFromSession(ServerSession& from, tcp::socket& to) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kPumpBuffer);
  for (;;) {
    auto n = co_await from.readSome(std::span<uint8_t>(buf.get(), kPumpBuffer));
    if (!n) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), *n), kTuple);
    if (wec) {
      closeQuietly(from.socket());
      co_return;
    }
  }
  std::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// A TCP connection to host:port (IPv4) within kConnectLimit.
asio::awaitable<base::Result<tcp::socket>> connectTo(const std::string& host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port), kTuple);
  if (rec) co_return base::Error(base::cat("resolve ", host, ": ", rec.message()));
  auto sock = std::make_shared<tcp::socket>(ex);
  // async_connect tries the resolved addresses in turn, and this one limit spans all the attempts.
  // Closing the socket on expiry ends the whole sequence.
  asio::steady_timer timer(ex, kConnectLimit);
  closeOnExpiry(timer, sock);
  auto [ec, ep] = co_await asio::async_connect(*sock, results, kTuple);
  timer.cancel();
  if (ec) co_return base::Error(base::cat("connect ", host, ":", port, ": ", ec.message()));
  asio::error_code nd;
  sock->set_option(tcp::no_delay(true), nd);
  // Moves the socket out of its shared holder; the cancelled timer handler may still own the
  // emptied holder, which does no harm.
  co_return std::move(*sock);
}

struct VlessRequest {
  vlessmini::Uuid uuid{};
  uint8_t command = 0;
  uint16_t port = 0;
  std::string host;
  size_t length = 0;  // bytes the header took
};

// 0: complete; 1: more bytes needed; -1: malformed.
int parseRequest(ByteView in, VlessRequest& req) {
  base::ByteReader r(in);
  uint8_t version = 0, addons = 0, atype = 0;
  if (!r.u8(version)) return 1;
  if (version != 0) return -1;
  base::ByteView id, skip, addr;
  // The reads follow the wire order and stop at the first that runs short. The addons are stepped
  // over without being interpreted, but their length must be right for the command to be found.
  if (!r.bytes(16, id) || !r.u8(addons) || !r.bytes(addons, skip) || !r.u8(req.command) ||
      !r.u16(req.port) || !r.u8(atype)) {
    return 1;
  }
  std::copy(id.begin(), id.end(), req.uuid.begin());
  if (atype == vlessmini::kAddressIPv4) {
    if (!r.bytes(4, addr)) return 1;
    req.host = asio::ip::address_v4({addr[0], addr[1], addr[2], addr[3]}).to_string();
  } else if (atype == vlessmini::kAddressDomain) {
    uint8_t n = 0;
    if (!r.u8(n) || !r.bytes(n, addr)) return 1;
    req.host.assign(addr.begin(), addr.end());
  } else if (atype == vlessmini::kAddressIPv6) {
    if (!r.bytes(16, addr)) return 1;
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    req.host = asio::ip::address_v6(b).to_string();
  } else {
    return -1;
  }
  // Lets the caller separate payload from header. An IPv4 request without addons takes
  // 1+16+1+1+2+1+4 = 26 bytes, so 74 of 100 received bytes are payload.
  req.length = in.size() - r.remaining();
  return 0;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Keeps a reference to the configuration, which must outlive the connection. The peer's address
  // is saved as text now, because the socket is later moved away or closed while log lines still
  // need it.
  Connection(const RealityServiceConfig& cfg, tcp::socket sock)
      : cfg_(cfg), client_(std::make_shared<tcp::socket>(std::move(sock))) {
    std::error_code ec;
    auto ep = client_->remote_endpoint(ec);
    peer_ = ec ? "?" : base::cat(ep.address().to_string(), ":", ep.port());
  }

  // Runs the connection; `self` keeps it alive from the first step, which on another thread's
  // loop comes only after the accepting loop has let go of it.
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self) { co_await self->run(); }

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, kHelloLimit);
    closeOnExpiry(timer, client_);
    auto hello = co_await readClientHello(*client_);
    timer.cancel();
    if (!hello) {
      logf(base::cat(peer_, ": reading the ClientHello: ", hello.error().message()));
      co_return;
    }
    Auth auth;
    if (!hello->tls) {
      auth.refusal = "not a TLS ClientHello";
    } else if (auto ch = tls::ClientHello::parse(hello->message); !ch) {
      auth.refusal = ch.error().message();
    } else {
      auth = authenticate(cfg_, *ch, hello->message);
    }
    if (!auth.refusal.empty()) {
      co_await fallback(hello->wire, auth.refusal);
      co_return;
    }
    co_await serve(*hello, auth);
  }

 private:
  asio::awaitable<void> fallback(const Bytes& wire, const std::string& why) {
    logf(base::cat(peer_, ": not authenticated (", why, "): splicing to dest ", cfg_.destHost, ":",
                   cfg_.destPort));
    auto dest = co_await connectTo(cfg_.destHost, cfg_.destPort);
    if (!dest) {
      logf(base::cat(peer_, ": dest: ", dest.error().message()));
      co_return;
    }
    // The dest must see the connection as if the client had opened it directly, so the bytes
    // already read go first, before either pump starts.
    auto [ec, n] = co_await asio::async_write(*dest, asio::buffer(wire), kTuple);
    if (ec) co_return;
    uint64_t up = wire.size(), down = 0;
    // The && waits for both pumps, so one direction may finish while the other still has data.
    // `up` starts at the size of the replayed bytes, so the count covers them too.
    co_await (pumpPlain(*client_, *dest, up) && pumpPlain(*dest, *client_, down));
    logf(base::cat(peer_, ": dest splice ended (", up, " bytes up, ", down, " down)"));
  }

  asio::awaitable<void> serve(const HelloBytes& hello, const Auth& auth) {
    auto cert = makeRealityCertificate(auth.key);
    if (!cert) {
      logf(base::cat(peer_, ": ", cert.error().message()));
      co_return;
    }
    tls::ServerConfig sc;
    sc.certificateChain = {std::move(cert->first)};
    sc.privateKey = std::move(cert->second);
    auto sessionPtr = std::make_shared<ServerSession>(std::move(*client_), std::move(sc));
    ServerSession& session = *sessionPtr;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, kHelloLimit);
    timer.async_wait([sessionPtr](std::error_code ec) {
      if (!ec) closeQuietly(sessionPtr->socket());
    });
    auto st = co_await session.handshake(hello.wire);
    timer.cancel();
    if (!st) {
      logf(base::cat(peer_, ": handshake: ", st.error().message()));
      co_return;
    }
    logf(base::cat(peer_, ": authenticated (client ", auth.version, ", short id ", auth.shortID, ")"));
    if (!cfg_.upstreamHost.empty()) {
      co_await handOff(session);
    } else {
      co_await serveVless(session);
    }
    closeQuietly(session.socket());
  }

  // The decrypted stream goes to the external VLESS server byte for byte.
  asio::awaitable<void> handOff(ServerSession& session) {
    auto up = co_await connectTo(cfg_.upstreamHost, cfg_.upstreamPort);
    if (!up) {
      logf(base::cat(peer_, ": VLESS upstream: ", up.error().message()));
      co_return;
    }
    // Only the first pump reads from the session and only the second writes to it, which keeps the
    // session's writes from overlapping.
    co_await (pumpFromSession(session, *up) && pumpToSession(*up, session));
    logf(base::cat(peer_, ": hand-off ended"));
  }

  asio::awaitable<void> serveVless(ServerSession& session) {
    Bytes pending;
    VlessRequest req;
    std::array<uint8_t, 4096> buf;
    std::optional<asio::steady_timer> idle;
    if (cfg_.requestWait.count() > 0) {
      idle.emplace(co_await asio::this_coro::executor, cfg_.requestWait);
      idle->async_wait([this, self = shared_from_this(), &session](std::error_code ec) {
        // Cancelling or destroying the timer also runs this handler, possibly after the session is
        // gone, so it must return before touching the captured reference.
        if (ec) return;
        logf(base::cat(peer_, ": no VLESS request within ", cfg_.requestWait.count(), " ms: closing"));
        closeQuietly(session.socket());
      });
    }
    for (;;) {
      int r = parseRequest(pending, req);
      if (r == 0) break;
      // A valid header parses by the time 533 bytes are in, so the size test is a backstop that
      // bounds pending.
      if (r < 0 || pending.size() > kMaxRequestHeader) {
        logf(base::cat(peer_, ": malformed VLESS request"));
        co_return;
      }
      auto n = co_await session.readSome(buf);
      if (!n) {
        logf(base::cat(peer_, ": reading the VLESS request: ", n.error().message()));
        co_return;
      }
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    if (cfg_.uuid && *cfg_.uuid != req.uuid) {
      logf(base::cat(peer_, ": unknown VLESS user"));
      co_return;
    }
    // The wait ends only with a complete request from an accepted user. On the earlier returns the
    // timer is destroyed with this frame, which cancels it too.
    if (idle) idle->cancel();
    // What is left came after the header and already belongs to the destination, so it is handed
    // on as early data.
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(req.length));
    logf(base::cat(peer_, ": VLESS ", req.command == vlessmini::kCommandUDP ? "udp " : "tcp ",
                   req.host, ":", req.port));
    if (req.command == vlessmini::kCommandTCP) {
      co_await relayTCP(session, req, pending);
    } else if (req.command == vlessmini::kCommandUDP) {
      co_await relayUDP(session, req, pending);
    } else {
      logf(base::cat(peer_, ": unsupported VLESS command ", int(req.command)));
    }
  }

  asio::awaitable<void> relayTCP(ServerSession& session, const VlessRequest& req, const Bytes& early) {
    auto target = co_await connectTo(req.host, req.port);
    if (!target) {
      logf(base::cat(peer_, ": ", target.error().message()));
      co_return;
    }
    static constexpr uint8_t kResponse[] = {0, 0};
    // The answer is version 0 with no addons. It is sent only after the connection to the target
    // succeeded and before any target data; when the connection fails, the client just sees the
    // session close.
    if (!co_await session.write(ByteView(kResponse, 2))) co_return;
    if (!early.empty()) {
      // Must be finished before the pumps start, or later client data could overtake it.
      auto [ec, n] = co_await asio::async_write(*target, asio::buffer(early), kTuple);
      if (ec) co_return;
    }
    co_await (pumpFromSession(session, *target) && pumpToSession(*target, session));
  }

  asio::awaitable<void> relayUDP(ServerSession& session, const VlessRequest& req, const Bytes& early) {
    auto ex = co_await asio::this_coro::executor;
    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(udp::v4(), req.host, std::to_string(req.port), kTuple);
    if (rec || results.empty()) {
      logf(base::cat(peer_, ": resolve ", req.host, ": ", rec.message()));
      co_return;
    }
    udp::socket sock(ex, udp::v4());
    std::error_code cec;
    // Uses the first address found. Connecting fixes the peer, so the sends below need no address
    // and datagrams from other senders are not delivered.
    sock.connect(*results.begin(), cec);
    if (cec) co_return;
    static constexpr uint8_t kResponse[] = {0, 0};
    if (!co_await session.write(ByteView(kResponse, 2))) co_return;
    co_await (udpUp(session, sock, early) && udpDown(session, sock));
  }

  static asio::awaitable<void> udpUp(ServerSession& session, udp::socket& sock, Bytes early) {
    // Lives across reads because a frame may be split between them, and one read may also hold
    // several frames. After each feed, `in` moves on by the bytes used.
    vlessmini::UdpFrameDecoder frames;
    std::array<uint8_t, 16384> buf;
    ByteView in = early;
    for (;;) {
      while (!in.empty()) {
        size_t used = 0;
        auto status = frames.feed(in, used);
        in = in.subspan(used);
        if (status == vlessmini::FrameReader::Status::BadLength) goto done;
        if (status == vlessmini::FrameReader::Status::Frame) {
          ByteView f = frames.frame();
          auto [sec, sn] = co_await sock.async_send(asio::buffer(f.data(), f.size()), kTuple);
          (void)sn;
          if (sec) goto done;
        }
      }
      auto n = co_await session.readSome(buf);
      if (!n) break;
      in = ByteView(buf.data(), *n);
    }
  done:
    std::error_code ignored;
    // Closing the socket makes the pending receive in udpDown fail. Without it the && in relayUDP
    // would keep waiting after the client has gone.
    sock.close(ignored);
  }

  static asio::awaitable<void> udpDown(ServerSession& session, udp::socket& sock) {
    std::array<uint8_t, vlessmini::kUdpMaxDatagram> buf;
    Bytes frame;
    for (;;) {
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
      if (ec) break;
      frame.clear();
      vlessmini::appendUdpFrame(frame, ByteView(buf.data(), n));
      // Nothing was framed for this datagram, so it is skipped and the flow goes on.
      if (frame.empty()) continue;
      if (!co_await session.write(frame)) break;
    }
    (void)co_await session.shutdown();
  }

  const RealityServiceConfig& cfg_;
  std::shared_ptr<tcp::socket> client_;
  std::string peer_;
};

// Connections are handed to the workers' loops in turn, each connection kept on one loop (its
// two pumps share the session), so flows of one client spread over cores as on a real server.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const RealityServiceConfig& cfg,
                                 std::vector<std::unique_ptr<asio::io_context>>& workers) {
  size_t next = 0;
  for (;;) {
    asio::io_context& loop = *workers[next++ % workers.size()];
    auto [ec, sock] = co_await acceptor.async_accept(loop, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      logf("accept: " + ec.message());
      continue;
    }
    asio::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    auto conn = std::make_shared<Connection>(cfg, std::move(sock));
    asio::co_spawn(loop, Connection::serve(conn), [](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          logf(std::string("connection task failed: ") + x.what());
        }
      }
    });
  }
}

}  // namespace

int runRealityService(const RealityServiceConfig& cfg) {
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> workers;
  for (size_t i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<asio::io_context>());
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(cfg.listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(cfg.listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logf(base::cat("cannot listen on ", cfg.listen.address().to_string(), ":", cfg.listen.port(), ": ",
                   ec.message()));
    return 1;
  }
  auto bound = acceptor.local_endpoint();
  std::string where = base::cat(bound.address().to_string(), ":", bound.port());
  std::printf("listening %s\n", where.c_str());
  std::fflush(stdout);
  logf(base::cat("listening on ", where, ", dest ", cfg.destHost, ":", cfg.destPort,
                 cfg.upstreamHost.empty() ? std::string(", own VLESS outbound")
                                          : base::cat(", VLESS hand-off to ", cfg.upstreamHost, ":",
                                                      cfg.upstreamPort)));
  asio::co_spawn(io, acceptLoop(acceptor, cfg, workers), asio::detached);

  std::vector<std::thread> running;
  for (auto& w : workers) {
    running.emplace_back([&w] {
      auto busy = asio::make_work_guard(*w);
      w->run();
    });
  }
  // The signals are blocked in every thread; one thread waits for them and stops the loops.
  std::thread waiter([&io, &workers] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    io.stop();
    for (auto& w : workers) w->stop();
  });
  io.run();
  waiter.join();
  for (auto& t : running) t.join();
  logf("stopped");
  return 0;
}

}  // namespace devservice
