#include "vlessmini/proxy/server_dialer.h"

#include <array>
#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/errors.h"
#include "tls/connection.h"
#include "vlessmini/engine/counters.h"
#include "base/format.h"
#include "vlessmini/codec/ip_literal.h"
#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/outbound_device.h"
#include "vlessmini/proxy/server_reach.h"

namespace vlessmini {
namespace {

// A VLESS stream as the relays use it. The server's close_notify is the end of the stream.
class VlessProxyStream : public ProxyStream {
 public:
  explicit VlessProxyStream(std::unique_ptr<vlessConn> conn) : conn_(std::move(conn)) {}
  ~VlessProxyStream() override { Close(); }

  asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto r = co_await conn_->readSome(buf);
    if (!r.ok() && r.error().Is(tls::eofError())) co_return netstack::errEOF();
    co_return r;
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    auto st = co_await conn_->write(base::ByteView(data.data(), data.size()));
    if (!st.ok()) co_return st.error();
    co_return data.size();
  }

  void Close() override { conn_->close(); }

  bool ReadWouldWait() override { return conn_->readWouldWait(); }
  asio::awaitable<void> WaitReadable() override { return conn_->waitReadable(); }

 private:
  std::unique_ptr<vlessConn> conn_;
};

class ServerDialer : public FlowDialer {
 public:
  ServerDialer(std::shared_ptr<const upstreamServer> server, asio::any_io_executor ex)
      : server_(std::move(server)), ex_(std::move(ex)) {}

  asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(
      EngineContext& ctx, uint8_t command, const Destination& dest) override {
    if (ctx.cancelled()) co_return base::Error("context canceled");
    if (isServerAddress(dest.host)) {
      counters().server_flows_refused.fetch_add(1, std::memory_order_relaxed);
      co_return base::Error(base::cat("refused: ", dest.host, " is the server itself"));
    }
    // The dial is cancelled through its coroutine's cancellation slot; the engine's stop
    // raises it.
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto reg = ctx.onCancel([stop] { stop->emit(asio::cancellation_type::terminal); });
    std::shared_ptr<const upstreamServer> server = server_;
    std::string host = dest.host;
    uint16_t port = dest.port;
    auto out = std::make_shared<Outcome>(base::Error("dial did not finish"));
    try {
      co_await asio::co_spawn(ex_, dialInto(out, server, host, port, command),
                              asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const std::system_error& e) {
      *out = base::Error(e.code().message());
    }
    if (!out->ok()) co_return out->error();
    co_return std::unique_ptr<ProxyStream>(std::make_unique<VlessProxyStream>(std::move(**out)));
  }

 private:
  using Outcome = base::Result<std::unique_ptr<vlessConn>>;

  bool isServerAddress(const std::string& host) const {
    asio::error_code ec;
    const auto a = asio::ip::make_address_v4(host, ec);
    if (ec) return false;
    for (const auto& s : server_->addrs) {
      if (s == a) return true;
    }
    if (auto lit = parseIPLiteral(server_->config.host); lit && lit->v4) {
      return a.to_bytes() == std::array<uint8_t, 4>{lit->bytes[0], lit->bytes[1], lit->bytes[2], lit->bytes[3]};
    }
    return false;
  }

  // co_spawn hands results back through a default value, which a Result has not; the dial's
  // outcome goes through `out` instead.
  static asio::awaitable<void> dialInto(std::shared_ptr<Outcome> out,
                                        std::shared_ptr<const upstreamServer> server,
                                        std::string host, uint16_t port, uint8_t command) {
    *out = co_await dialVLESSDirect(server, host, port, command);
  }

  std::shared_ptr<const upstreamServer> server_;
  asio::any_io_executor ex_;
};

}  // namespace

DialerFactory serverDialerFactory() {
  return [](const DialerSetup& setup) -> std::unique_ptr<FlowDialer> {
    // A new session: its server is reachable until dials say otherwise, and its sockets are
    // bound only once the tunnel names the physical interface.
    resetServerReach();
    setServerInterface("");
    auto server = std::make_shared<upstreamServer>();
    server->config = setup.config;
    server->addrs = setup.serverAddresses;
    return std::make_unique<ServerDialer>(std::move(server), setup.executor);
  };
}

DialFiguresSource serverDialFigures() {
  DialFiguresSource s;
  s.read = [] {
    DialFigures f;
    f.tcp_dial_errors = counters().tcp_dial_errors.load();
    f.reality_errors = counters().reality_errors.load();
    f.vless_header_errors = counters().vless_header_errors.load();
    f.server_flows_refused = counters().server_flows_refused.load();
    f.last_dial_error = lastDialError();
    f.outbound_interface = outboundInterface();
    return f;
  };
  s.reset = [] { resetDialStats(); };
  return s;
}

}  // namespace vlessmini
