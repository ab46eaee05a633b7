#include "vlessmini/dns/dns_flow.h"

#include <asio/steady_timer.hpp>

#include "base/scope_exit.h"
#include "vlessmini/dns/dns.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/dns/dns_lookup.h"
#include "vlessmini/dns/dns_over_tcp.h"
#include "vlessmini/dns/dns_upstream.h"
#include "vlessmini/engine/engine_counters.h"

namespace vlessmini {

namespace {

asio::awaitable<void> dnsFlow(std::shared_ptr<FlowEnv> env, DnsCache* cache,
                              std::shared_ptr<netstack::UdpConn> conn, std::string server) {
  // Counted open by handleDNS, closed here on every way out.
  struct Open {
    FlowEnv& env;
    std::shared_ptr<netstack::UdpConn> conn;
    ~Open() {
      --env.dnsFlows;
      env.counters().udp_dropped += conn->Dropped();
    }
  } open{*env, conn};
  std::vector<uint8_t> buf(4096);
  for (;;) {
    conn->SetReadDeadline(netstack::UdpConn::Clock::now() + env->limits().dnsReadWait);
    auto r = co_await conn->Read(buf);
    if (!r.ok()) break;
    // Asked per query: the session's servers are set just after the engine starts.
    const std::string upstream = dnsUpstreamFor(server, cache->trustedServers());
    auto answer = co_await dnsLookup(env, cache, upstream, base::ByteView(buf.data(), r.value()));
    if (answer) (void)co_await conn->Write(*answer);
  }
  conn->Close();
}

// A flow beyond the cap: the queries already here get "server failure" at once, counted as
// unanswered, and the flow ends without waiting for more.
asio::awaitable<void> refuseDnsFlow(std::shared_ptr<FlowEnv> env,
                                    std::shared_ptr<netstack::UdpConn> conn) {
  std::vector<uint8_t> buf(4096);
  while (!conn->ReadWouldWait()) {
    auto r = co_await conn->Read(buf);
    if (!r.ok()) break;
    env->counters().dns_errors++;
    auto answer = dnsServFail(base::ByteView(buf.data(), r.value()));
    if (answer) (void)co_await conn->Write(*answer);
  }
  env->counters().udp_dropped += conn->Dropped();
  conn->Close();
}

}  // namespace

void handleDNS(const std::shared_ptr<FlowEnv>& env, DnsCache& cache,
               std::shared_ptr<netstack::UdpConn> conn, std::string server) {
  // Each flow holds a buffer for as long as its app keeps asking: a flood of flows (one per
  // source port) must not grow without bound.
  if (env->dnsFlows >= env->limits().dnsFlowsMax) {
    spawnLogged(env->executor(), refuseDnsFlow(env, std::move(conn)), "dns flow");
    return;
  }
  ++env->dnsFlows;
  spawnLogged(env->executor(), dnsFlow(env, &cache, std::move(conn), std::move(server)),
              "dns flow");
}

asio::awaitable<std::optional<base::Bytes>> dnsLookup(std::shared_ptr<FlowEnv> env,
                                                      DnsCache* cache, const std::string& server,
                                                      base::ByteView query) {
  DnsLocalAnswer local = dnsAnswerLocally(query, env->adBlocking(), *cache);
  switch (local.kind) {
    case DnsLocalKind::Drop:
      co_return std::nullopt;
    case DnsLocalKind::Blocked:
      env->counters().dns_blocked++;
      co_return std::move(local.answer);
    case DnsLocalKind::NoData:
    case DnsLocalKind::Cached:
      co_return std::move(local.answer);
    case DnsLocalKind::Upstream:
      break;
  }
  // Each exchange holds a connection to the server: a flood of queries must not take them all.
  if (env->dnsUpstream >= env->limits().dnsUpstreamMax) {
    env->counters().dns_errors++;
    co_return std::nullopt;
  }
  struct InFlight {
    size_t& n;
    explicit InFlight(size_t& count) : n(count) { ++n; }
    ~InFlight() { --n; }
  };
  std::optional<InFlight> inFlight(std::in_place, env->dnsUpstream);
  // The query lives in the flow's buffer, which is not reused before this returns.
  auto upstream = co_await dnsOverTCP(env, server, query);
  inFlight.reset();
  if (upstream.ok() && dnsAcceptUpstream(query, upstream.value(), server, local.noted, *cache)) {
    co_return std::move(upstream.value());
  }
  env->counters().dns_errors++;
  co_return std::nullopt;
}

asio::awaitable<base::Result<base::Bytes>> dnsOverTCP(std::shared_ptr<FlowEnv> env,
                                                      const std::string& server,
                                                      base::ByteView query) {
  auto framed = frameDnsQuery(query);
  if (!framed.ok()) co_return framed.error();
  const Destination dest{server, 53};
  auto dialed = co_await env->dialer().Dial(env->ctx, kCommandTCP, dest);
  env->flowSetUp();
  if (!dialed.ok()) co_return dialed.error();
  std::unique_ptr<ProxyStream> stream = std::move(dialed.value());
  // The exchange must not outlive the engine, nor a server that accepts and then stays silent.
  ProxyStream* s = stream.get();
  auto reg = env->ctx.onCancel([s] { s->Close(); });
  auto ended = std::make_shared<bool>(false);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer limit(env->executor(), env->limits().dnsExchangeWait);
  // Everything here runs on the engine thread: once `ended` is set the stream is not touched.
  limit.async_wait([s, ended, timedOut](const asio::error_code& ec) {
    if (ec || *ended) return;
    *timedOut = true;
    s->Close();
  });
  base::ScopeExit markEnded{[ended] { *ended = true; }};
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
