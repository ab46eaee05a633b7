// TCP flows: each connection an app opens through the tunnel is relayed over a stream of its own
// to the same destination, with an optional server-name check before the dial.
#include "vlessmini/relay/tcp_relay.h"

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/scope_exit.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/relay/flow_state.h"
#include "vlessmini/relay/sni.h"

namespace vlessmini {

using namespace asio::experimental::awaitable_operators;
using TcpFlowState = FlowState<netstack::TcpConn>;

namespace {

// The two ends a copy may read from or write to.
struct AppEnd {
  netstack::TcpConn* c;
  asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> b) { return c->Read(b); }
  asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> b) { return c->Write(b); }
  bool readWouldWait() const { return c->ReadWouldWait(); }
  asio::awaitable<void> waitReadable() { return c->WaitReadable(); }
};
struct ServerEnd {
  ProxyStream* s;
  asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> b) { return s->ReadSome(b); }
  asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> b) { return s->Write(b); }
  bool readWouldWait() const { return s->ReadWouldWait(); }
  asio::awaitable<void> waitReadable() { return s->WaitReadable(); }
};

// Copies from `src` to `dst` until the source ends or the destination fails. The ends are plain
// pointers held alive by the flow state; arguments to coroutines are kept trivially copyable
// on purpose (g++ 12 destroys prvalue coroutine arguments twice).
//
// The copy buffer is taken from the pool only once the source has bytes and goes back whenever
// the source runs dry, so the many flows that sit waiting hold no buffer. After a read that
// filled the whole buffer more is almost surely there: the next read goes ahead without asking.
// A copy whose reads keep filling the small buffer is a bulk transfer and moves to a large one.
template <class Src, class Dst>
asio::awaitable<void> copyStream(Dst dst, Src src, TcpFlowState* f, FlowEnv* env) {
  std::optional<BufferPool::Buffer> buf;
  bool filled = false;
  bool bulk = false;
  int fullReads = 0;
  for (;;) {
    if (!filled && src.readWouldWait()) {
      buf.reset();
      co_await src.waitReadable();
    }
    if (buf && bulk && buf->size() < env->bulkBuffers.bufferSize()) buf.reset();
    if (!buf) buf.emplace(bulk ? env->bulkBuffers.take() : env->copyBuffers.take());
    auto r = co_await src.read(std::span<uint8_t>(buf->data(), buf->size()));
    if (!r.ok()) break;
    const size_t n = r.value();
    filled = n == buf->size();
    fullReads = filled ? fullReads + 1 : 0;
    if (fullReads >= 4) bulk = true;
    if (n == 0) continue;
    f->touch();
    size_t off = 0;
    while (off < n) {
      auto w = co_await dst.write(std::span<const uint8_t>(buf->data() + off, n - off));
      if (!w.ok() || w.value() == 0) co_return;
      off += w.value();
      f->touch();
    }
  }
}

asio::awaitable<void> appToServer(std::shared_ptr<TcpFlowState> f, FlowEnv* env) {
  co_await copyStream(ServerEnd{f->server.get()}, AppEnd{f->app.get()}, f.get(), env);
  f->closeBoth();
}

asio::awaitable<void> serverToApp(std::shared_ptr<TcpFlowState> f, FlowEnv* env) {
  co_await copyStream(AppEnd{f->app.get()}, ServerEnd{f->server.get()}, f.get(), env);
  f->closeBoth();
}

asio::awaitable<void> tcpFlow(std::shared_ptr<FlowEnv> env,
                              std::shared_ptr<netstack::TcpConn> conn, std::string host,
                              uint16_t port, SlotHold slot) {
  EngineCounters& c = env->counters();
  c.tcp_started++;
  c.tcp_active++;
  env->flowStarted();
  auto f = std::make_shared<TcpFlowState>(conn, env->executor());
  base::ScopeExit done{[&] {
    if (f->server) f->server->Close();
    f->app->Close();
    c.tcp_closed++;
    c.tcp_active--;
    slot.release();
    env->flowEnded();
  }};

  // The way is decided once, here, by the rules in force now; a later change of them leaves this
  // flow as it is.
  std::shared_ptr<const bypass::RuleSet> rules = env->directDialer ? env->rules() : nullptr;
  std::optional<BypassChoice> choice;
  if (rules) choice = bypassByAddress(*rules, env->bypassLearned, conn->id().localAddress.to_v4().to_uint());
  const bool peekForName = rules && !choice && bypassWantsName(*rules, port);

  base::Bytes peeked;
  if ((env->adBlocking() && port == 443) || peekForName) {
    peeked.resize(4096);
    conn->SetReadDeadline(netstack::TcpConn::Clock::now() + env->limits().sniPeekWait);
    auto r = co_await conn->Read(peeked);
    conn->SetReadDeadline(std::nullopt);
    peeked.resize(r.ok() ? r.value() : 0);
    if (!peeked.empty()) {
      const std::string name = port == 80 ? parseHTTPHost(peeked) : parseTLSSNI(peeked);
      if (port == 443 && env->adBlocking() && !name.empty() && env->isBlocked(name)) {
        c.sni_blocked++;
        co_return;
      }
      // First bytes that never came, or name none: the tunnel.
      if (peekForName && !name.empty()) {
        if (auto way = rules->matchName(name)) choice = BypassChoice{*way, BypassReason::ServerName};
      }
    }
  }
  const bool direct = choice && choice->way == bypass::Way::Direct;

  // Named, not a temporary: the dial keeps a reference to it across its suspensions.
  const Destination dest{host, port};
  FlowDialer& dialer = direct ? *env->directDialer : env->dialer();
  auto dialed = co_await dialer.Dial(env->ctx, kCommandTCP, dest);
  env->flowSetUp();
  if (!dialed.ok()) {
    c.tcp_errors++;
    co_return;
  }
  f->server = std::move(dialed.value());
  c.tcp_connected++;
  if (direct) {
    c.direct_tcp++;
    if (choice->reason == BypassReason::ServerName) c.bypass_sni++;
  }

  if (!peeked.empty()) {
    auto w = co_await f->server->Write(peeked);
    if (!w.ok()) {
      c.tcp_errors++;
      co_return;
    }
  }

  f->touch();
  std::shared_ptr<void> owner = env;
  spawnLogged(env->executor(),
              idleWatcher(f, env->ctx, owner, env->limits().tcpIdle, env->limits().tcpIdleTick),
              "tcp idle watcher");
  co_await (appToServer(f, env.get()) && serverToApp(f, env.get()));
  f->finish();
}

}  // namespace

asio::awaitable<void> relayTCP(std::shared_ptr<FlowEnv> env,
                               std::shared_ptr<netstack::TcpConn> conn) {
  const netstack::FlowId& id = conn->id();
  std::string host = id.localAddress.to_string();
  const uint16_t port = id.localPort;
  if (!env->tcpSlots.tryAcquire()) {
    switch (co_await env->tcpSlots.acquire(env->executor(), env->limits().tcpSlotWait, env->ctx)) {
      case Slots::Wait::acquired:
        break;
      case Slots::Wait::timedOut:
        env->counters().tcp_rejected++;
        env->counters().tcp_errors++;
        conn->Close();
        co_return;
      case Slots::Wait::cancelled:
        conn->Close();
        co_return;
    }
  }
  // The stack gives each connection a task of its own already: the flow runs on it.
  // Named: g++ 12 destroys prvalue coroutine arguments twice.
  SlotHold slot(&env->tcpSlots);
  co_await tcpFlow(env, std::move(conn), std::move(host), port, std::move(slot));
}

}  // namespace vlessmini
