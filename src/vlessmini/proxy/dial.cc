#include "vlessmini/proxy/dial.h"

#include <optional>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/format.h"
#include "vlessmini/codec/ip_literal.h"
#include "tls/stream.h"
#include "vlessmini/engine/counters.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/outbound_device.h"
#include "vlessmini/proxy/server_reach.h"

namespace vlessmini {

namespace {

// A failed dial tells about the server unless the engine's stop cancelled it.
void noteDialOutcome(const base::Error& err) {
  if (tls::isCanceled(err)) return;
  noteServerDial(false);
}

}  // namespace

std::string serverAddress(const vlessConfig& cfg) {
  if (cfg.host.find(':') != std::string::npos) return base::cat("[", cfg.host, "]:", cfg.port);
  return base::cat(cfg.host, ":", cfg.port);
}

asio::awaitable<base::Result<std::unique_ptr<vlessConn>>> dialVLESSDirect(
    std::shared_ptr<const upstreamServer> server, std::string host, uint16_t port, uint8_t command) {
  const vlessConfig& cfg = server->config;
  std::vector<asio::ip::address_v4> addrs;
  if (auto lit = parseIPLiteral(cfg.host)) {
    if (lit->v4) addrs.push_back(asio::ip::address_v4({lit->bytes[0], lit->bytes[1], lit->bytes[2], lit->bytes[3]}));
  } else {
    addrs = server->addrs;
  }
  // Asio throws operation_aborted from a co_await that starts after the coroutine was cancelled;
  // the dial reports that as an error value, like any other cancellation.
  UpstreamDialOptions options;
  options.device = serverInterface();
  const std::string label = options.device.empty() ? kOutboundSystemRoute : options.device;
  base::Result<asio::ip::tcp::socket> tcp = base::Error("");
  std::optional<PendingServerConnect> pending(std::in_place);
  try {
    tcp = co_await dialUpstreamTCP(serverAddress(cfg), std::move(addrs), static_cast<uint16_t>(cfg.port),
                                   kDialConnectLimit, std::move(options));
  } catch (const std::system_error& e) {
    tcp = tls::asioError(e.code());
  }
  pending.reset();
  setOutboundInterface(label);
  if (!tcp) {
    counters().tcp_dial_errors.fetch_add(1, std::memory_order_relaxed);
    setLastDialError(tcp.error());
    noteDialOutcome(tcp.error());
    co_return tcp.error();
  }
  setLastDialError(std::nullopt);
  // A failure here costs only the probing of idle flows, so the flow goes on without it.
  (void)setServerSocketOptions(*tcp, kServerKeepAlive);

  // Past the limit the socket is shut down (not closed: its descriptor stays ours), which fails
  // the handshake's or the header write's pending read or write. Everything runs on one
  // executor, so once `ended` is set the timer never touches the socket.
  struct Limit {
    bool ended = false;
    bool expired = false;
  };
  auto limit = std::make_shared<Limit>();
  asio::steady_timer timer(co_await asio::this_coro::executor, server->handshakeLimit);
  timer.async_wait([limit, fd = tcp->native_handle()](const std::error_code& ec) {
    if (ec || limit->ended) return;
    limit->expired = true;
    shutdownSocket(fd);
  });
  struct EndLimit {
    std::shared_ptr<Limit> limit;
    asio::steady_timer& timer;
    ~EndLimit() {
      limit->ended = true;
      timer.cancel();
    }
  } endLimit{limit, timer};
  auto timedOut = [&](const char* stage, const base::Error& e) -> base::Error {
    return limit->expired ? base::Error(base::cat(stage, ": timed out")) : e;
  };

  base::Result<std::unique_ptr<tls::Stream>> tlsConn = base::Error("");
  try {
    tlsConn = co_await realityHandshake(*tcp, cfg, server->reality);
  } catch (const std::system_error& e) {
    tlsConn = tls::asioError(e.code());
  }
  if (!tlsConn) {
    counters().reality_errors.fetch_add(1, std::memory_order_relaxed);
    std::error_code ignored;
    tcp->close(ignored);
    noteDialOutcome(tlsConn.error());
    co_return timedOut("reality handshake", tlsConn.error());
  }
  auto conn = std::make_unique<vlessConn>(std::move(*tlsConn));
  auto header = buildVLESSHeader(host, port, command, cfg.uuid);
  base::Status st = header ? base::ok() : base::Status(header.error());
  if (st) {
    try {
      st = co_await conn->write(*header);
    } catch (const std::system_error& e) {
      st = tls::asioError(e.code());
    }
  }
  if (!st) {
    counters().vless_header_errors.fetch_add(1, std::memory_order_relaxed);
    conn->close();
    noteDialOutcome(st.error());
    co_return timedOut("vless header", st.error());
  }
  noteServerDial(true);
  co_return std::move(conn);
}

asio::awaitable<base::Result<std::unique_ptr<vlessConn>>> dialVLESS(
    std::shared_ptr<const upstreamServer> server, std::string host, uint16_t port) {
  return dialVLESSDirect(std::move(server), std::move(host), port, kCommandTCP);
}

}  // namespace vlessmini
