#include "vlessmini/wiring/engine.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/log.h"
#include "netstack/errors.h"
#include "netstack/stack.h"
#include "vlessmini/dns/ad_domains.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/engine/memory.h"
#include "vlessmini/engine/tun_rw.h"
#include "vlessmini/proxy/server_params.h"
#include "vlessmini/proxy/server_reach.h"
#include "vlessmini/relay/flow_state.h"
#include "vlessmini/wiring/flow_handler.h"

namespace vlessmini {

// The engine thread's io_context, able to destroy the handlers still queued in it (coroutine
// frames of abandoned flows among them) while everything they may touch is still there: left to
// ~io_context, that would happen after the engine's other members are gone.
class EngineIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroyPending() { shutdown(); }
};

// One run of the engine: its queues, its thread and io_context, the stack and the flow handler.
// Never reused after stop.
class engine {
 public:
  static base::Result<std::shared_ptr<engine>> create(const EngineSettings& settings,
                                                      DialerSetup setup, size_t mtu);
  ~engine() { stop(); }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  tunRW& tun() { return tun_; }
  asio::io_context& io() { return io_; }
  const EngineSettings& settings() const { return settings_; }

  // For packet tasks on the engine thread: wait until the inbound queue may have room, at most
  // until `deadline`; wait at most `wait` for a packet in the outbound queue. Either ends early
  // on the queue's wake or the done signal, and may end early without a reason.
  asio::awaitable<void> waitInboundRoom(asio::steady_timer::time_point deadline);
  asio::awaitable<void> waitOutbound(std::chrono::nanoseconds wait);

  // Cancels the context (flows wind down), raises done, takes the stack down on the engine
  // thread and waits for the thread to finish. Runs once.
  void stop();

  // The machine woke from sleep: the dialer drops what it made ahead, on the engine thread.
  void woke() {
    asio::post(io_, [flows = flows_] { flows->dialer().Woke(); });
  }

 private:
  explicit engine(const EngineSettings& settings);
  void linkWrite(std::span<const uint8_t> packet);
  asio::awaitable<void> inboundLoop();
  asio::awaitable<void> outboundLoop();
  asio::awaitable<void> memoryLoop();
  // A moment after a burst of flows has ended, or the last flow: the pools' idle buffers go, and
  // the free memory too when the heap is over its budget, or when the engine is without flows
  // then.
  void reclaimSoon();
  // While flows are being set up, a look once per reclaimAfterBurst: when a burst of set-ups
  // has ended and none followed for a whole period, the free memory goes back.
  void watchSetups();

  const EngineSettings& settings_;
  EngineIo io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tunRW tun_;
  std::shared_ptr<FlowEnv> flows_;
  std::shared_ptr<tcpHandler> handler_;
  std::unique_ptr<netstack::Stack> stack_;
  // The stack's own outbound queue: packets the stack wrote while outChan had no room.
  std::deque<base::Bytes> staging_;
  asio::steady_timer inWake_;
  asio::steady_timer outWake_;
  // The packet tasks' waits on the queues (EngineLoop).
  asio::steady_timer inRoomWake_;
  asio::steady_timer batchWake_;
  asio::steady_timer memoryTimer_;
  asio::steady_timer reclaimTimer_;
  bool reclaimPending_ = false;
  SetupBurstWatch setups_;
  asio::steady_timer setupsTimer_;
  bool setupsWatched_ = false;
  std::thread thread_;
  std::once_flag stopOnce_;
};

engine::engine(const EngineSettings& settings)
    : settings_(settings),
      io_(1),
      work_(io_.get_executor()),
      tun_(settings.queuePackets),
      inWake_(io_),
      outWake_(io_),
      inRoomWake_(io_),
      batchWake_(io_),
      memoryTimer_(io_),
      reclaimTimer_(io_),
      setupsTimer_(io_) {}

namespace {

// The io_context keeps a record for every socket it ever watched and reuses freed ones, never
// returning them. Made during a burst of flows, they end up scattered among the flows' own memory
// and hold its pages resident long after the flows are gone; made up front, they sit together.
void reserveSocketRecords(asio::io_context& io, size_t n) {
  n = std::min(n, spareDescriptors());
  std::vector<asio::ip::udp::socket> sockets;
  sockets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (ec) break;  // out of descriptors: the rest are made as needed
    sockets.push_back(std::move(s));
  }
}

}  // namespace

base::Result<std::shared_ptr<engine>> engine::create(const EngineSettings& settings,
                                                     DialerSetup setup, size_t mtu) {
  std::shared_ptr<engine> e(new engine(settings));
  setup.executor = e->io_.get_executor();
  std::unique_ptr<FlowDialer> dialer = settings.dialer ? settings.dialer(setup) : nullptr;
  // Without a way to the server every flow would be swallowed: refuse to start instead.
  if (!dialer) return base::Error("no server dialer in this build");
  e->flows_ = std::make_shared<FlowEnv>(e->io_.get_executor(), settings, std::move(dialer),
                                        isAdBlocked);
  e->handler_ = std::make_shared<tcpHandler>(e->flows_);
  reserveSocketRecords(e->io_, settings.tcpSlots + settings.udpSlots);
  engine* raw = e.get();
  e->flows_->onBurstEnd = [raw] { raw->reclaimSoon(); };
  e->flows_->onIdle = [raw] { raw->reclaimSoon(); };
  e->flows_->onSetUp = [raw] {
    raw->setups_.setUp();
    raw->watchSetups();
  };
  netstack::Link link{mtu, [raw](std::span<const uint8_t> p) { raw->linkWrite(p); }};
  // The io_context runs nothing yet, so the stack may be built from this thread.
  auto stack = netstack::Stack::Create(e->io_.get_executor(), std::move(link), e->handler_,
                                       netstack::Options{});
  if (!stack.ok()) {
    e->flows_->ctx.cancel();
    return stack.error();
  }
  e->stack_ = std::move(stack.value());
  spawnLogged(e->io_.get_executor(), e->inboundLoop(), "inbound packets");
  spawnLogged(e->io_.get_executor(), e->outboundLoop(), "outbound packets");
  spawnLogged(e->io_.get_executor(), e->memoryLoop(), "memory budget");
  e->thread_ = std::thread([raw] { raw->io_.run(); });
  return e;
}

void engine::stop() {
  std::call_once(stopOnce_, [this] {
    if (!thread_.joinable()) return;
    tun_.raiseDone();
    asio::post(io_, [this] {
      flows_->ctx.cancel();
      // Every connection is reset and every wait on one fails, so the flows end; lwIP is free
      // for the next engine once this returns.
      stack_.reset();
      staging_.clear();
      inWake_.cancel();
      outWake_.cancel();
      inRoomWake_.cancel();
      batchWake_.cancel();
      memoryTimer_.cancel();
      reclaimTimer_.cancel();
      setupsTimer_.cancel();
      work_.reset();
    });
    std::promise<void> drained;
    auto ended = drained.get_future();
    std::thread waiter([this, &drained] {
      // run() in the engine thread returns once every flow task has finished.
      thread_.join();
      drained.set_value();
    });
    const bool abandoned = ended.wait_for(settings_.stopWait) != std::future_status::ready;
    if (abandoned) {
      base::logLine("engine: flows still running at stop; abandoning them");
      io_.stop();
    }
    waiter.join();
    // The abandoned tasks end here, on this thread, now that the engine thread has returned.
    if (abandoned) io_.destroyPending();
  });
}

void engine::linkWrite(std::span<const uint8_t> packet) {
  // Packets the stack writes during one turn of the engine thread are handed over together when
  // the turn ends: one lock and one wake-up of the inbound pump instead of one per packet.
  if (staging_.size() >= settings_.linkQueuePackets) {
    engineCounters().out_dropped++;
    return;
  }
  staging_.emplace_back(packet.begin(), packet.end());
  if (staging_.size() == 1) outWake_.cancel();
}

asio::awaitable<void> engine::inboundLoop() {
  base::Bytes packet;
  for (;;) {
    int taken = 0;
    for (; taken < 256; ++taken) {
      const auto r = tun_.inChan.tryPop(packet);
      if (r == PacketQueue::Pop::done) co_return;
      if (r == PacketQueue::Pop::empty) break;
      if (stack_) stack_->Input(packet);
    }
    if (taken == 256) {
      // Let the flows run between bursts.
      co_await asio::post(io_, asio::use_awaitable);
      continue;
    }
    const bool parked = tun_.inChan.parkConsumer([this] {
      asio::post(io_, [this] { inWake_.cancel(); });
    });
    if (!parked) continue;
    inWake_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await inWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> engine::outboundLoop() {
  std::error_code ec;
  for (;;) {
    while (staging_.empty()) {
      if (tun_.done()) co_return;
      outWake_.expires_at(asio::steady_timer::time_point::max());
      co_await outWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The front packet waits at most enqueueWait for room in the queue, then it is dropped.
    const auto deadline = asio::steady_timer::clock_type::now() + settings_.enqueueWait;
    while (!staging_.empty()) {
      const auto r = tun_.outChan.pushSome(staging_);
      if (r == PacketQueue::Push::done) {
        staging_.clear();
        co_return;
      }
      if (r == PacketQueue::Push::ok) break;
      if (asio::steady_timer::clock_type::now() >= deadline) {
        engineCounters().out_dropped++;
        staging_.pop_front();
        break;
      }
      const bool parked = tun_.outChan.parkProducer([this] {
        asio::post(io_, [this] { outWake_.cancel(); });
      });
      if (!parked) continue;
      outWake_.expires_at(deadline);
      co_await outWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::awaitable<void> engine::waitInboundRoom(asio::steady_timer::time_point deadline) {
  const bool parked =
      tun_.inChan.parkProducer([this] { asio::post(io_, [this] { inRoomWake_.cancel(); }); });
  if (!parked) co_return;
  inRoomWake_.expires_at(deadline);
  std::error_code ec;
  co_await inRoomWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> engine::waitOutbound(std::chrono::nanoseconds wait) {
  const bool parked =
      tun_.outChan.parkConsumer([this] { asio::post(io_, [this] { batchWake_.cancel(); }); });
  if (!parked) co_return;
  batchWake_.expires_after(wait);
  std::error_code ec;
  co_await batchWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> engine::memoryLoop() {
  for (;;) {
    memoryTimer_.expires_after(settings_.memoryCheckEvery);
    std::error_code ec;
    co_await memoryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || tun_.done()) co_return;
    bufPool().releaseIfUnused();
    bulkBufPool().releaseIfUnused();
    reclaimMemoryIfOverBudget();
  }
}

void engine::reclaimSoon() {
  if (reclaimPending_ || tun_.done()) return;
  reclaimPending_ = true;
  // A moment later: the flows that end together with this one are gone by then too.
  reclaimTimer_.expires_after(settings_.reclaimAfterBurst);
  reclaimTimer_.async_wait([this](std::error_code ec) {
    reclaimPending_ = false;
    if (ec || tun_.done()) return;
    bufPool().releaseIdle();
    bulkBufPool().releaseIdle();
    // Within the budget the heap may keep what a busy spell left free; once nothing is left
    // running it goes back, so the helper idles at the size it had before.
    if (flows_->flowsInUse() == 0) {
      reclaimFreeMemory();
    } else {
      reclaimMemoryIfOverBudget();
    }
  });
}

void engine::watchSetups() {
  if (setupsWatched_ || tun_.done()) return;
  setupsWatched_ = true;
  setupsTimer_.expires_after(settings_.reclaimAfterBurst);
  setupsTimer_.async_wait([this](std::error_code ec) {
    setupsWatched_ = false;
    if (ec || tun_.done()) return;
    switch (setups_.look()) {
      case SetupBurstWatch::Look::kBusy:
        watchSetups();
        break;
      case SetupBurstWatch::Look::kEnded:
        reclaimFreeMemory();
        break;
      case SetupBurstWatch::Look::kQuiet:
        break;
    }
  });
}

// ---------------------------------------------------------------------------------------------

asio::any_io_executor EngineLoop::executor() const { return e_->io().get_executor(); }

asio::awaitable<base::Status> EngineLoop::WriteToStack(base::ByteView packet) {
  engine& e = *e_;
  base::Bytes copy(packet.begin(), packet.end());
  const auto deadline = asio::steady_timer::clock_type::now() + e.settings().enqueueWait;
  for (;;) {
    switch (e.tun().inChan.tryPush(copy)) {
      case PacketQueue::Push::ok:
        co_return base::ok();
      case PacketQueue::Push::done:
        co_return netstack::errEOF();
      case PacketQueue::Push::full:
        break;
    }
    if (asio::steady_timer::clock_type::now() >= deadline) {
      engineCounters().in_dropped++;
      co_return base::ok();
    }
    co_await e.waitInboundRoom(deadline);
  }
}

asio::awaitable<base::Status> EngineLoop::ReadFromStackBatch(base::Bytes& block) {
  engine& e = *e_;
  block.clear();
  if (e.tun().done()) co_return netstack::errEOF();
  co_await e.waitOutbound(e.settings().batchWait);
  readFramedBatch(e.tun().outChan, std::chrono::nanoseconds::zero(), block);
  co_return base::ok();
}

// ---------------------------------------------------------------------------------------------

EngineHost::EngineHost(EngineSettings settings) : settings_(std::move(settings)) {}

EngineHost::~EngineHost() { Stop(); }

base::Status EngineHost::Start(const session::Params& p,
                               const std::vector<std::string>& serverIPs) {
  std::lock_guard lock(engineMu);
  if (currentEngine) {
    currentEngine->stop();
    currentEngine.reset();
  }

  auto parsed =
      parseServerParams(p.host, p.port, p.uuid, p.publicKey, p.shortId, p.serverName);
  if (!parsed.ok()) return parsed.error();
  const vlessConfig& cfg = parsed.value();

  // Every dial of this engine uses these addresses: the caller's pinned ones, or resolved once,
  // now, while the machine's routes are still its own.
  base::Result<std::vector<asio::ip::address_v4>> addrs = std::vector<asio::ip::address_v4>{};
  if (!serverIPs.empty()) {
    for (const auto& ip : serverIPs) {
      asio::error_code ec;
      auto a = asio::ip::make_address_v4(ip, ec);
      if (ec) return base::Error(base::cat("invalid server address ", base::quote(ip)));
      addrs->push_back(a);
    }
  } else {
    addrs = settings_.resolve(p.host);
    if (!addrs.ok()) {
      return base::Error::WrapText(base::cat("resolve server ", p.host), addrs.error());
    }
    if (addrs->empty()) return base::Error(base::cat("resolve server ", p.host, ": no IPv4 address"));
  }

  activeConfig_ = cfg;
  dnsCache().setTrustedServers({});
  applyMemoryBudget();
  resetStats();

  DialerSetup setup;
  setup.config = cfg;
  setup.serverAddresses = std::move(addrs.value());
  auto e = engine::create(settings_, std::move(setup), linkMTU_);
  if (!e.ok()) return e.error();
  currentEngine = std::move(e.value());
  return base::ok();
}

void EngineHost::SetMTU(int mtu) {
  std::lock_guard lock(engineMu);
  linkMTU_ = static_cast<size_t>(std::clamp(mtu, 576, 65535));
}

void EngineHost::SetAdBlock(bool on) { adBlockEnabled().store(on); }

void EngineHost::SetDNSServers(const std::vector<std::string>& servers) {
  dnsCache().setTrustedServers(servers);
}

void EngineHost::Woke() {
  // Before the status answer is next read: the server's record says "recovering" from now on.
  serverReach().noteWake();
  dnsCache().dropExpired();
  if (auto e = current()) e->woke();
}

void EngineHost::Stop() {
  std::lock_guard lock(engineMu);
  if (currentEngine) {
    currentEngine->stop();
    currentEngine.reset();
  }
}

bool EngineHost::IsRunning() {
  std::lock_guard lock(engineMu);
  return currentEngine != nullptr;
}

std::shared_ptr<engine> EngineHost::current() {
  std::lock_guard lock(engineMu);
  return currentEngine;
}

vlessConfig EngineHost::activeConfig() {
  std::lock_guard lock(engineMu);
  return activeConfig_;
}

base::Status EngineHost::WriteToStack(base::ByteView packet) {
  auto e = current();
  if (!e) return base::Error("not running");
  base::Bytes copy(packet.begin(), packet.end());
  auto st = enqueuePacket(e->tun().inChan, std::move(copy), settings_.enqueueWait);
  if (!st.ok() && st.error().Is(errQueueFull())) {
    engineCounters().in_dropped++;
    return base::ok();
  }
  return st;
}

void EngineHost::ReadFromStackBatch(base::Bytes& block) {
  auto e = current();
  if (!e) {
    block.clear();
    return;
  }
  readFramedBatch(e->tun().outChan, settings_.batchWait, block);
}

std::string EngineHost::Stats() {
  auto e = current();
  EngineFigures f;
  f.running = e != nullptr;
  if (e) {
    f.in_queue = static_cast<int64_t>(e->tun().inChan.size());
    f.out_queue = static_cast<int64_t>(e->tun().outChan.size());
  }
  return formatStats(f);
}

std::shared_ptr<EngineLoop> EngineHost::loop() {
  auto e = current();
  if (!e) return nullptr;
  return std::make_shared<EngineLoop>(std::move(e));
}

bool EngineHost::runOnEngineThread(const std::function<void()>& fn) {
  auto e = current();
  if (!e) return false;
  std::promise<void> ran;
  auto f = ran.get_future();
  asio::post(e->io(), [&] {
    fn();
    ran.set_value();
  });
  f.wait();
  return true;
}

namespace {

std::mutex& processDialerMu() {
  static std::mutex mu;
  return mu;
}
DialerFactory& processDialer() {
  static DialerFactory f;
  return f;
}

}  // namespace

void setProcessEngineDialer(DialerFactory factory) {
  std::lock_guard lock(processDialerMu());
  processDialer() = std::move(factory);
}

EngineHost& processEngine() {
  static EngineHost* host = [] {
    EngineSettings s;
    s.dialer = [](const DialerSetup& setup) {
      DialerFactory f;
      {
        std::lock_guard lock(processDialerMu());
        f = processDialer();
      }
      return f ? f(setup) : nullptr;
    };
    return new EngineHost(std::move(s));  // lives for the whole process
  }();
  return *host;
}

}  // namespace vlessmini
