// UDP flows: each pair of app address and IPv4 destination is relayed over a stream of its own,
// each datagram framed with a 2-byte length.
#include "vlessmini/relay/udp_relay.h"

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/scope_exit.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/relay/flow_state.h"
#include "vlessmini/relay/udp_framing.h"

namespace vlessmini {

using namespace asio::experimental::awaitable_operators;
using UdpFlowState = FlowState<netstack::UdpConn>;

namespace {

// Both directions hold a copy buffer only while datagrams move: a flow that waits for either side
// gives its buffer back to the pool first.
asio::awaitable<void> udpAppToServer(std::shared_ptr<UdpFlowState> f,
                                     std::chrono::milliseconds readWait, BufferPool* pool) {
  static_assert(kUdpFrameHeader + kUdpMaxDatagram <= 16384, "a frame fits a pool buffer");
  std::optional<BufferPool::Buffer> buf;
  for (;;) {
    f->app->SetReadDeadline(netstack::UdpConn::Clock::now() + readWait);
    if (f->app->ReadWouldWait()) {
      buf.reset();
      co_await f->app->WaitReadable();
    }
    if (!buf) buf.emplace(pool->take());
    std::span<uint8_t> frame(buf->data(), kUdpFrameHeader + kUdpMaxDatagram);
    auto r = co_await f->app->Read(frame.subspan(kUdpFrameHeader));
    if (!r.ok()) break;
    const size_t n = sealUdpFrame(frame, r.value());
    if (n == 0) continue;
    f->touch();
    auto w = co_await f->server->Write(frame.first(n));
    if (!w.ok()) break;
  }
  f->closeBoth();
}

// Reads exactly buf.size() bytes.
asio::awaitable<bool> readFull(ProxyStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.ReadSome(buf.subspan(got));
    if (!r.ok()) co_return false;
    got += r.value();
  }
  co_return true;
}

asio::awaitable<void> udpServerToApp(std::shared_ptr<UdpFlowState> f, BufferPool* pool) {
  uint8_t lenBytes[2];
  std::optional<BufferPool::Buffer> buf;
  for (;;) {
    if (f->server->ReadWouldWait()) {
      buf.reset();
      co_await f->server->WaitReadable();
    }
    if (!co_await readFull(*f->server, lenBytes)) break;
    const uint16_t len = static_cast<uint16_t>((lenBytes[0] << 8) | lenBytes[1]);
    if (!udpFrameLengthValid(len)) break;
    if (!buf) buf.emplace(pool->take());
    std::span<uint8_t> datagram(buf->data(), len);
    if (!co_await readFull(*f->server, datagram)) break;
    f->touch();
    auto w = co_await f->app->Write(datagram);
    if (!w.ok()) break;
  }
  f->closeBoth();
}

asio::awaitable<void> udpFlow(std::shared_ptr<FlowEnv> env,
                              std::shared_ptr<netstack::UdpConn> conn, std::string host,
                              uint16_t port, SlotHold slot) {
  EngineCounters& c = env->counters();
  c.udp_started++;
  c.udp_active++;
  env->flowStarted();
  auto f = std::make_shared<UdpFlowState>(conn, env->executor());
  base::ScopeExit done{[&] {
    if (f->server) f->server->Close();
    f->app->Close();
    c.udp_dropped += f->app->Dropped();
    c.udp_closed++;
    c.udp_active--;
    slot.release();
    env->flowEnded();
  }};

  // By the address alone: a datagram carries no name to read.
  bool direct = false;
  if (env->directDialer) {
    if (auto rules = env->rules()) {
      const auto& to = conn->id().localAddress;
      auto choice = to.is_v4() ? bypassByAddress(*rules, env->bypassLearned, to.to_v4().to_uint())
                               : std::nullopt;
      direct = choice && choice->way == bypass::Way::Direct;
    }
  }
  const Destination dest{host, port};
  FlowDialer& dialer = direct ? *env->directDialer : env->dialer();
  auto dialed = co_await dialer.Dial(env->ctx, kCommandUDP, dest);
  env->flowSetUp();
  if (!dialed.ok()) {
    c.udp_errors++;
    co_return;
  }
  f->server = std::move(dialed.value());
  if (direct) c.direct_udp++;
  f->touch();
  std::shared_ptr<void> owner = env;
  spawnLogged(env->executor(),
              idleWatcher(f, env->ctx, owner, env->limits().udpIdle, env->limits().udpIdleTick),
              "udp idle watcher");
  co_await (udpAppToServer(f, env->limits().udpReadWait, &env->copyBuffers) &&
            udpServerToApp(f, &env->copyBuffers));
  f->finish();
}

}  // namespace

void relayUDP(const std::shared_ptr<FlowEnv>& env, std::shared_ptr<netstack::UdpConn> conn,
              std::string host, uint16_t port) {
  if (!env->udpSlots.tryAcquire()) {
    env->counters().udp_rejected++;
    conn->Close();
    return;
  }
  // Named: g++ 12 destroys prvalue coroutine arguments twice.
  SlotHold slot(&env->udpSlots);
  spawnLogged(env->executor(), udpFlow(env, std::move(conn), std::move(host), port, std::move(slot)),
              "udp flow");
}

}  // namespace vlessmini
