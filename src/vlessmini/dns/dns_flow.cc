#include "vlessmini/dns/dns_flow.h"

#include <algorithm>
#include <chrono>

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

namespace {

// How long the network's own resolver has to answer a bypassed name before the tunnel does.
constexpr std::chrono::milliseconds kNetworkResolverWait{2000};
// A learned address lasts as long as its answer may be handed out: at least the cache's own
// lifetime (the cache answers for that long whatever the records say), at most a day.
constexpr std::chrono::seconds kMinLearned = DnsCache::kLifetime;
constexpr std::chrono::seconds kMaxLearned{86400};

// The addresses of an answer for a name that a bypass entry matches, for the flows that follow.
void learnAddresses(FlowEnv& env, const bypass::RuleSet* rules, const std::string& qname,
                    base::ByteView answer) {
  if (rules == nullptr || qname.empty() || !rules->matchName(qname)) return;
  for (const DnsAddressRecord& r : dnsAnswerAddresses(answer)) {
    auto ttl = std::clamp(std::chrono::seconds(r.ttl), kMinLearned, kMaxLearned);
    env.bypassLearned.learn(r.address, qname, ttl);
  }
}

// One query over a stream of `dialer` to server:53 (framed with a 2-byte length either way: a
// TCP stream's own framing, a UDP stream's datagram framing), within `wait`.
asio::awaitable<base::Result<base::Bytes>> dnsExchange(std::shared_ptr<FlowEnv> env,
                                                       FlowDialer& dialer, uint8_t command,
                                                       const std::string& server,
                                                       base::ByteView query,
                                                       std::chrono::milliseconds wait);

}  // namespace

asio::awaitable<std::optional<base::Bytes>> dnsLookup(std::shared_ptr<FlowEnv> env,
                                                      DnsCache* cache, const std::string& server,
                                                      base::ByteView query) {
  // Read once: a rule change while this query waits leaves it as it began.
  std::shared_ptr<const bypass::RuleSet> rules = env->directDialer ? env->rules() : nullptr;
  const std::string qname = rules ? qnameFromQuery(query) : std::string();
  DnsLocalAnswer local = dnsAnswerLocally(query, env->adBlocking(), *cache);
  switch (local.kind) {
    case DnsLocalKind::Drop:
      co_return std::nullopt;
    case DnsLocalKind::Blocked:
      env->counters().dns_blocked++;
      co_return std::move(local.answer);
    case DnsLocalKind::NoData:
      co_return std::move(local.answer);
    case DnsLocalKind::Cached:
      if (local.answer) learnAddresses(*env, rules.get(), qname, *local.answer);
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
  // A bypassed name asks the network's own resolver, from the machine's own network, so that it
  // gets the answer meant for this country; no other name ever goes there. Without an answer in
  // time the tunnel answers instead.
  if (rules && rules->matchName(qname) == bypass::Way::Direct) {
    std::shared_ptr<const std::vector<std::string>> resolvers = env->resolvers();
    if (resolvers && !resolvers->empty()) {
      auto direct = co_await dnsExchange(env, *env->directDialer, kCommandUDP, resolvers->front(),
                                         query, kNetworkResolverWait);
      if (direct.ok() && dnsAnswerMatches(query, direct.value())) {
        env->counters().direct_dns++;
        learnAddresses(*env, rules.get(), qname, direct.value());
        co_return std::move(direct.value());
      }
    }
    env->counters().direct_dns_fallback++;
  }
  // The query lives in the flow's buffer, which is not reused before this returns.
  auto upstream = co_await dnsOverTCP(env, server, query);
  inFlight.reset();
  if (upstream.ok() && dnsAcceptUpstream(query, upstream.value(), server, local.noted, *cache)) {
    learnAddresses(*env, rules.get(), qname, upstream.value());
    co_return std::move(upstream.value());
  }
  env->counters().dns_errors++;
  co_return std::nullopt;
}

asio::awaitable<base::Result<base::Bytes>> dnsOverTCP(std::shared_ptr<FlowEnv> env,
                                                      const std::string& server,
                                                      base::ByteView query) {
  FlowDialer& dialer = env->dialer();
  const auto wait = env->limits().dnsExchangeWait;
  co_return co_await dnsExchange(std::move(env), dialer, kCommandTCP, server, query, wait);
}

namespace {

asio::awaitable<base::Result<base::Bytes>> dnsExchange(std::shared_ptr<FlowEnv> env,
                                                       FlowDialer& dialer, uint8_t command,
                                                       const std::string& server,
                                                       base::ByteView query,
                                                       std::chrono::milliseconds wait) {
  auto framed = frameDnsQuery(query);
  if (!framed.ok()) co_return framed.error();
  const Destination dest{server, 53};
  auto dialed = co_await dialer.Dial(env->ctx, command, dest);
  if (command == kCommandTCP) env->flowSetUp();
  if (!dialed.ok()) co_return dialed.error();
  std::unique_ptr<ProxyStream> stream = std::move(dialed.value());
  // The exchange must not outlive the engine, nor a server that accepts and then stays silent.
  ProxyStream* s = stream.get();
  auto reg = env->ctx.onCancel([s] { s->Close(); });
  auto ended = std::make_shared<bool>(false);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer limit(env->executor(), wait);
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

}  // namespace

}  // namespace vlessmini
