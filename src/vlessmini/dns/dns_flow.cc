// DNS flows: every datagram an app sends to port 53 is a query the engine answers itself, on the
// spot, from the cache, or over a stream of its own to the DNS server the app addressed.
#include <asio/steady_timer.hpp>

#include "netstack/udp_conn.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/dns/dns_lookup.h"
#include "vlessmini/dns/dns_over_tcp.h"
#include "vlessmini/dns/dns_upstream.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/relay/tcp_handler.h"

namespace vlessmini {

void tcpHandler::handleDNS(std::shared_ptr<netstack::UdpConn> conn, std::string server) {
  spawnLogged(ex_, dnsFlow(std::move(conn), std::move(server)), "dns flow");
}

asio::awaitable<void> tcpHandler::dnsFlow(std::shared_ptr<netstack::UdpConn> conn,
                                          std::string server) {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    conn->SetReadDeadline(netstack::UdpConn::Clock::now() + settings_.dnsReadWait);
    auto r = co_await conn->Read(buf);
    if (!r.ok()) break;
    // Asked per query: the session's servers are set just after the engine starts.
    const std::string upstream = dnsUpstreamFor(server, dnsCache().trustedServers());
    auto answer = co_await dnsLookup(upstream, base::ByteView(buf.data(), r.value()));
    if (answer) (void)co_await conn->Write(*answer);
  }
  conn->Close();
}

asio::awaitable<std::optional<base::Bytes>> tcpHandler::dnsLookup(const std::string& server,
                                                                   base::ByteView query) {
  DnsCache& cache = dnsCache();
  DnsLocalAnswer local = dnsAnswerLocally(query, adBlockEnabled().load(), cache);
  switch (local.kind) {
    case DnsLocalKind::Drop:
      co_return std::nullopt;
    case DnsLocalKind::Blocked:
      engineCounters().dns_blocked++;
      co_return std::move(local.answer);
    case DnsLocalKind::NoData:
    case DnsLocalKind::Cached:
      co_return std::move(local.answer);
    case DnsLocalKind::Upstream:
      break;
  }
  // Each exchange holds a connection to the server: a flood of queries must not take them all.
  if (dnsUpstream_ >= settings_.dnsUpstreamMax) {
    engineCounters().dns_errors++;
    co_return std::nullopt;
  }
  struct InFlight {
    size_t& n;
    explicit InFlight(size_t& count) : n(count) { ++n; }
    ~InFlight() { --n; }
  };
  std::optional<InFlight> inFlight(std::in_place, dnsUpstream_);
  // The query lives in the flow's buffer, which is not reused before this returns.
  auto upstream = co_await dnsOverTCP(server, query);
  inFlight.reset();
  if (upstream.ok() && dnsAcceptUpstream(query, upstream.value(), server, local.noted, cache)) {
    co_return std::move(upstream.value());
  }
  engineCounters().dns_errors++;
  co_return std::nullopt;
}

asio::awaitable<base::Result<base::Bytes>> tcpHandler::dnsOverTCP(const std::string& server,
                                                                  base::ByteView query) {
  auto self = shared_from_this();
  auto framed = frameDnsQuery(query);
  if (!framed.ok()) co_return framed.error();
  const Destination dest{server, 53};
  auto dialed = co_await dialer_->Dial(ctx, kCommandTCP, dest);
  if (!dialed.ok()) co_return dialed.error();
  std::unique_ptr<ProxyStream> stream = std::move(dialed.value());
  // The exchange must not outlive the engine, nor a server that accepts and then stays silent.
  ProxyStream* s = stream.get();
  auto reg = ctx.onCancel([s] { s->Close(); });
  auto ended = std::make_shared<bool>(false);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer limit(ex_, settings_.dnsExchangeWait);
  // Everything here runs on the engine thread: once `ended` is set the stream is not touched.
  limit.async_wait([s, ended, timedOut](const asio::error_code& ec) {
    if (ec || *ended) return;
    *timedOut = true;
    s->Close();
  });
  struct EndGuard {
    std::shared_ptr<bool> ended;
    ~EndGuard() { *ended = true; }
  } guard{ended};
  auto failed = [&](const base::Error& e) -> base::Error {
    if (*timedOut) return base::Error("dns over tcp: timed out");
    return e;
  };

  auto w = co_await stream->Write(framed.value());
  if (!w.ok()) {
    stream->Close();
    co_return failed(w.error());
  }
  DnsTcpAnswerReader reader;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await stream->ReadSome(buf);
    if (!r.ok()) {
      stream->Close();
      co_return failed(r.error());
    }
    auto answer = reader.take(base::ByteView(buf.data(), r.value()));
    if (!answer.ok()) {
      stream->Close();
      co_return answer.error();
    }
    if (answer.value()) {
      stream->Close();
      co_return std::move(*answer.value());
    }
  }
}

}  // namespace vlessmini
