#include "vlessmini/proxy/dial.h"

#include <optional>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/format.h"
#include "base/ip_literal.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/fast_open.h"

namespace vlessmini {

namespace {

// A failed dial tells about the server unless the engine's stop cancelled it.
void noteDialOutcome(DialRecord& record, const base::Error& err) {
  if (tls::isCanceled(err)) return;
  record.reach().noteDial(false);
}

}  // namespace

std::string serverAddress(const VlessConfig& cfg) {
  if (cfg.host.find(':') != std::string::npos) return base::cat("[", cfg.host, "]:", cfg.port);
  return base::cat(cfg.host, ":", cfg.port);
}

namespace {

// A time limit on the stages after the connect. Past it the socket is shut down (not closed: its
// descriptor stays ours), which fails the pending read or write. Everything runs on one executor,
// so once the limit has ended the timer never touches the socket.
class StageLimit {
 public:
  StageLimit(const asio::any_io_executor& ex, int fd, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    timer_.async_wait([state = state_, fd](const std::error_code& ec) {
      if (ec || state->ended) return;
      state->expired = true;
      state->unanswered = connectUnanswered(fd);
      shutdownSocket(fd);
    });
  }
  ~StageLimit() {
    state_->ended = true;
    timer_.cancel();
  }
  StageLimit(const StageLimit&) = delete;
  StageLimit& operator=(const StageLimit&) = delete;

  // The error of a stage that failed under this limit.
  base::Error failure(const char* stage, const base::Error& e) const {
    return state_->expired ? base::Error(base::cat(stage, ": timed out")) : e;
  }
  // The limit ran out while the server had not yet answered the SYN (a fast-open connect).
  bool expiredUnanswered() const { return state_->expired && state_->unanswered; }

 private:
  struct State {
    bool ended = false;
    bool expired = false;
    bool unanswered = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// The TCP connect, with the route label, the dial error record and the socket options.
// A dial cancelled with quietCancel set (a stream made ahead, given up when the engine stops) is
// no failure of any flow's and is not counted.
asio::awaitable<base::Result<asio::ip::tcp::socket>> connectServer(const UpstreamServer& server,
                                                                   bool quietCancel) {
  const VlessConfig& cfg = server.config;
  DialRecord& record = *server.record;
  std::vector<asio::ip::address_v4> addrs;
  if (auto lit = base::parseIPLiteral(cfg.host)) {
    if (lit->v4) addrs.push_back(asio::ip::address_v4({lit->bytes[0], lit->bytes[1], lit->bytes[2], lit->bytes[3]}));
  } else {
    addrs = server.addrs;
  }
  // Asio throws operation_aborted from a co_await that starts after the coroutine was cancelled;
  // the dial reports that as an error value, like any other cancellation.
  UpstreamDialOptions options;
  options.device = record.serverInterface();
  const std::string label = options.device.empty() ? kOutboundSystemRoute : options.device;
  base::Result<asio::ip::tcp::socket> tcp = base::Error("");
  std::optional<ServerReach::Pending> pending(std::in_place, record.reach());
  try {
    tcp = co_await dialUpstreamTCP(serverAddress(cfg), std::move(addrs), static_cast<uint16_t>(cfg.port),
                                   kDialConnectLimit, std::move(options));
  } catch (const std::system_error& e) {
    tcp = tls::asioError(e.code());
  }
  pending.reset();
  record.setOutboundInterface(label);
  if (!tcp && quietCancel && tls::isCanceled(tcp.error())) co_return tcp.error();
  if (!tcp) {
    record.tcp_dial_errors.fetch_add(1, std::memory_order_relaxed);
    record.setLastDialError(tcp.error());
    noteDialOutcome(record, tcp.error());
    co_return tcp.error();
  }
  record.setLastDialError(std::nullopt);
  // A failure here costs only the probing of idle flows, so the flow goes on without it.
  (void)setServerSocketOptions(*tcp, kServerKeepAlive);
  co_return std::move(*tcp);
}

// A fast-open connect returns before the server has answered, so a server that refuses or never
// answers shows up in the handshake. That is the connect's failure, and is told as one.
std::optional<base::Error> connectFailure(const UpstreamServer& server, const base::Error& e,
                                          const StageLimit& limit) {
  const std::string prefix = base::cat("dial tcp4 ", serverAddress(server.config), ": ");
  if (limit.expiredUnanswered()) return base::Error(prefix + "i/o timeout");
  const std::error_code* ec = e.As<std::error_code>();
  if (ec == nullptr) return std::nullopt;
  if (*ec == asio::error::connection_refused || *ec == asio::error::host_unreachable ||
      *ec == asio::error::network_unreachable || *ec == asio::error::timed_out) {
    return base::Error::WithDetail(prefix + "connect: " + ec->message(), *ec);
  }
  return std::nullopt;
}

// The REALITY handshake over a connected socket; a failure is counted and closes the socket.
asio::awaitable<base::Result<std::unique_ptr<tls::Stream>>> handshakeServer(
    const UpstreamServer& server, asio::ip::tcp::socket& tcp, const StageLimit& limit,
    bool quietCancel) {
  base::Result<std::unique_ptr<tls::Stream>> tlsConn = base::Error("");
  try {
    tlsConn = co_await realityHandshake(tcp, server.config, server.reality);
  } catch (const std::system_error& e) {
    tlsConn = tls::asioError(e.code());
  }
  if (!tlsConn) {
    std::error_code ignored;
    tcp.close(ignored);
    if (quietCancel && tls::isCanceled(tlsConn.error())) co_return tlsConn.error();
    DialRecord& record = *server.record;
    noteDialOutcome(record, tlsConn.error());
    if (auto connect = connectFailure(server, tlsConn.error(), limit)) {
      record.tcp_dial_errors.fetch_add(1, std::memory_order_relaxed);
      record.setLastDialError(*connect);
      co_return *connect;
    }
    record.reality_errors.fetch_add(1, std::memory_order_relaxed);
    co_return limit.failure("reality handshake", tlsConn.error());
  }
  co_return std::move(*tlsConn);
}

// The request header in one write. Not counted here: the callers know what a failure means.
asio::awaitable<base::Status> writeRequest(VlessConn& conn, const UpstreamServer& server,
                                           const std::string& host, uint16_t port,
                                           uint8_t command, const StageLimit& limit) {
  auto header = buildVLESSHeader(host, port, command, server.config.uuid);
  base::Status st = header ? base::ok() : base::Status(header.error());
  if (st) {
    try {
      st = co_await conn.write(*header);
    } catch (const std::system_error& e) {
      st = tls::asioError(e.code());
    }
  }
  if (!st) co_return limit.failure("vless header", st.error());
  co_return base::ok();
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<VlessConn>>> dialVLESSDirect(
    std::shared_ptr<const UpstreamServer> server, std::string host, uint16_t port, uint8_t command) {
  auto tcp = co_await connectServer(*server, false);
  if (!tcp) co_return tcp.error();
  StageLimit limit(co_await asio::this_coro::executor, tcp->native_handle(), server->handshakeLimit);
  auto tlsConn = co_await handshakeServer(*server, *tcp, limit, false);
  if (!tlsConn) co_return tlsConn.error();
  auto conn = std::make_unique<VlessConn>(std::move(*tlsConn));
  if (auto st = co_await writeRequest(*conn, *server, host, port, command, limit); !st) {
    server->record->vless_header_errors.fetch_add(1, std::memory_order_relaxed);
    conn->close();
    noteDialOutcome(*server->record, st.error());
    co_return st.error();
  }
  server->record->reach().noteDial(true);
  co_return std::move(conn);
}

asio::awaitable<base::Result<std::unique_ptr<tls::Stream>>> dialServerStream(
    std::shared_ptr<const UpstreamServer> server, bool quietCancel) {
  auto tcp = co_await connectServer(*server, quietCancel);
  if (!tcp) co_return tcp.error();
  StageLimit limit(co_await asio::this_coro::executor, tcp->native_handle(), server->handshakeLimit);
  auto stream = co_await handshakeServer(*server, *tcp, limit, quietCancel);
  if (stream) server->record->reach().noteDial(true);
  co_return stream;
}

asio::awaitable<base::Result<std::unique_ptr<VlessConn>>> sendVLESSRequest(
    std::shared_ptr<const UpstreamServer> server, std::unique_ptr<tls::Stream> stream,
    std::string host, uint16_t port, uint8_t command) {
  auto conn = std::make_unique<VlessConn>(std::move(stream));
  StageLimit limit(co_await asio::this_coro::executor, conn->socket().native_handle(),
                   server->handshakeLimit);
  if (auto st = co_await writeRequest(*conn, *server, host, port, command, limit); !st) {
    conn->close();
    co_return st.error();
  }
  co_return std::move(conn);
}

asio::awaitable<base::Result<std::unique_ptr<VlessConn>>> dialVLESS(
    std::shared_ptr<const UpstreamServer> server, std::string host, uint16_t port) {
  return dialVLESSDirect(std::move(server), std::move(host), port, kCommandTCP);
}

}  // namespace vlessmini
