#include "vlessmini/proxy/server_dialer.h"

#include <array>
#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/ip_literal.h"
#include "base/log.h"
#include "netstack/errors.h"
#include "tls/connection.h"
#include "vlessmini/proxy/dial.h"

namespace vlessmini {
namespace {

// A VLESS stream as the relays use it. The server's close_notify is the end of the stream.
class VlessProxyStream : public ProxyStream {
 public:
  explicit VlessProxyStream(std::unique_ptr<VlessConn> conn) : conn_(std::move(conn)) {}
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
  std::unique_ptr<VlessConn> conn_;
};

// Whether `host` is one of the server's own addresses: a flow there would go back into the
// tunnel and dial the server again.
bool isServerAddress(const UpstreamServer& server, const std::string& host) {
  asio::error_code ec;
  const auto a = asio::ip::make_address_v4(host, ec);
  if (ec) return false;
  for (const auto& s : server.addrs) {
    if (s == a) return true;
  }
  if (auto lit = base::parseIPLiteral(server.config.host); lit && lit->v4) {
    return a.to_bytes() == std::array<uint8_t, 4>{lit->bytes[0], lit->bytes[1], lit->bytes[2], lit->bytes[3]};
  }
  return false;
}

}  // namespace

ServerDialer::ServerDialer(std::shared_ptr<const UpstreamServer> server, asio::any_io_executor ex,
                           ReadyStreamOptions ready, base::SleepNow now)
    : server_(std::move(server)),
      ex_(ex),
      ready_(std::make_shared<ReadyStreams>(server_, std::move(ex), ready, std::move(now))) {}

ServerDialer::~ServerDialer() {
  ready_->stop();
  const ReadyStreamFigures& f = ready_->figures();
  if (f.dialed > 0) {
    base::logLine(base::cat("engine: streams made ahead: ", f.dialed, ", used ready ", f.used,
                            ", used when made ", f.claimed, ", closed unused ", f.expired,
                            ", closed by the server ", f.foundClosed));
  }
}

asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> ServerDialer::Dial(
    EngineContext& ctx, uint8_t command, const Destination& dest) {
  if (ctx.cancelled()) co_return base::Error("context canceled");
  if (isServerAddress(*server_, dest.host)) {
    server_->record->server_flows_refused.fetch_add(1, std::memory_order_relaxed);
    co_return base::Error(base::cat("refused: ", dest.host, " is the server itself"));
  }
  ReadyStreams::Taken taken = ready_->take(ctx);
  // The dial is cancelled through its coroutine's cancellation slot; the engine's stop
  // raises it.
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto reg = ctx.onCancel([stop] { stop->emit(asio::cancellation_type::terminal); });
  std::shared_ptr<const UpstreamServer> server = server_;
  std::string host = dest.host;
  uint16_t port = dest.port;
  auto out = std::make_shared<Outcome>(base::Error("dial did not finish"));
  try {
    co_await asio::co_spawn(ex_,
                            dialInto(out, server, ready_, std::move(taken.stream),
                                     std::move(taken.claim), host, port, command),
                            asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
  } catch (const std::system_error& e) {
    *out = base::Error(e.code().message());
  }
  if (!out->ok()) co_return out->error();
  co_return std::unique_ptr<ProxyStream>(std::make_unique<VlessProxyStream>(std::move(**out)));
}

// co_spawn hands results back through a default value, which a Result has not; the dial's
// outcome goes through `out` instead. A stream made ahead (ready, or the claimed dial once it
// ends) carries the request when it still takes it; one the server closed meanwhile, or a claimed
// dial that failed, gives way to a dial of the flow's own.
asio::awaitable<void> ServerDialer::dialInto(std::shared_ptr<Outcome> out,
                                             std::shared_ptr<const UpstreamServer> server,
                                             std::shared_ptr<ReadyStreams> pool,
                                             std::unique_ptr<tls::Stream> ready,
                                             std::shared_ptr<ReadyClaim> claim, std::string host,
                                             uint16_t port, uint8_t command) {
  if (!ready && claim) ready = co_await claim->wait();
  if (ready) {
    *out = co_await sendVLESSRequest(server, std::move(ready), host, port, command);
    if (out->ok()) co_return;
  }
  ReadyStreams::OwnDial own(pool);
  const uint64_t wakes = pool->wakes();
  *out = co_await dialVLESSDirect(server, host, port, command);
  if (!out->ok() && pool->wakes() != wakes && !tls::isCanceled(out->error())) {
    // The dial began before the machine slept and its connection died with the night; nothing
    // reached the destination yet, so the flow gets one fresh dial before it sees the error.
    *out = co_await dialVLESSDirect(server, host, port, command);
  }
  if (out->ok()) own.succeeded();
}

DialerFactory serverDialerFactory(ReadyStreamOptions ready) {
  return [ready](const DialerSetup& setup) -> std::unique_ptr<FlowDialer> {
    auto server = std::make_shared<UpstreamServer>();
    server->config = setup.config;
    server->addrs = setup.serverAddresses;
    if (setup.record) server->record = setup.record;
    return std::make_unique<ServerDialer>(std::move(server), setup.executor, ready);
  };
}

}  // namespace vlessmini
