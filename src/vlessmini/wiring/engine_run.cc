// Making and stopping one engine run: its dialer, flows, dispatcher and stack, and the engine
// thread that runs them all.
#include "vlessmini/wiring/engine_run.h"

#include <algorithm>
#include <future>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "base/log.h"
#include "session/direct_mark.h"
#include "vlessmini/dns/ad_domains.h"
#include "vlessmini/proxy/plain_tcp_dialer.h"

namespace vlessmini {

EngineRun::EngineRun(RunShared shared)
    : shared_(shared),
      io_(1),
      work_(io_.get_executor()),
      queues_(shared.settings.queuePackets),
      toStackWake_(io_),
      fromStackWake_(io_),
      toStackRoomWake_(io_),
      fromStackBatchWake_(io_),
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

base::Result<std::shared_ptr<EngineRun>> EngineRun::create(RunShared shared, DialerSetup setup,
                                                           size_t mtu) {
  const EngineSettings& settings = shared.settings;
  std::shared_ptr<EngineRun> e(new EngineRun(shared));
  setup.executor = e->io_.get_executor();
  std::unique_ptr<FlowDialer> dialer = settings.dialer ? settings.dialer(setup) : nullptr;
  // Without a way to the server every flow would be swallowed: refuse to start instead.
  if (!dialer) return base::Error("no server dialer in this build");
  e->flows_ = std::make_shared<FlowEnv>(e->io_.get_executor(), settings, std::move(dialer),
                                        isAdBlocked, shared.counters, shared.adBlock);
  e->flows_->bypassRules = &shared.bypass;
  e->flows_->networkResolvers = &shared.networkResolvers;
  std::unique_ptr<FlowDialer> direct;
  if (settings.directDialer) {
    direct = settings.directDialer(setup);
  } else {
    direct = std::make_unique<PlainTCPDialer>(
        setup.executor,
        PlainTCPDialer::Options{.physicalInterface = setup.record,
                                .mark = session::kDirectSocketMark});
  }
  // Where the kill switch lets direct flows out by destination, each dial opens the way first.
  if (direct) {
    e->flows_->directDialer =
        std::make_unique<GatedDialer>(setup.executor, std::move(direct), &shared.directGate);
  }
  e->dispatcher_ = std::make_shared<FlowDispatcher>(e->flows_, shared.dnsCache);
  reserveSocketRecords(e->io_, settings.tcpSlots + settings.udpSlots);
  EngineRun* raw = e.get();
  e->flows_->onBurstEnd = [raw] { raw->reclaimSoon(); };
  e->flows_->onIdle = [raw] { raw->reclaimSoon(); };
  e->flows_->onSetUp = [raw] {
    raw->setups_.setUp();
    raw->watchSetups();
  };
  netstack::Link link{mtu, [raw](std::span<const uint8_t> p) { raw->linkWrite(p); }};
  // The io_context runs nothing yet, so the stack may be built from this thread.
  auto stack = netstack::Stack::Create(e->io_.get_executor(), std::move(link), e->dispatcher_,
                                       netstack::Options{});
  if (!stack.ok()) {
    e->flows_->ctx.cancel();
    return stack.error();
  }
  e->stack_ = std::move(stack.value());
  spawnLogged(e->io_.get_executor(), e->toStackLoop(), "packets to the stack");
  spawnLogged(e->io_.get_executor(), e->fromStackLoop(), "packets from the stack");
  spawnLogged(e->io_.get_executor(), e->memoryLoop(), "memory budget");
  e->thread_ = std::thread([raw] { raw->io_.run(); });
  return e;
}

void EngineRun::stop() {
  std::call_once(stopOnce_, [this] {
    if (!thread_.joinable()) return;
    queues_.raiseDone();
    asio::post(io_, [this] {
      flows_->ctx.cancel();
      // Every connection is reset and every wait on one fails, so the flows end; lwIP is free
      // for the next engine once this returns.
      stack_.reset();
      staging_.clear();
      toStackWake_.cancel();
      fromStackWake_.cancel();
      toStackRoomWake_.cancel();
      fromStackBatchWake_.cancel();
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
    const bool abandoned = ended.wait_for(shared_.settings.stopWait) != std::future_status::ready;
    if (abandoned) {
      base::logLine("engine: flows still running at stop; abandoning them");
      io_.stop();
    }
    waiter.join();
    // The abandoned tasks end here, on this thread, now that the engine thread has returned.
    if (abandoned) io_.destroyPending();
  });
}


void EngineRun::woke() {
  asio::post(io_, [flows = flows_] { flows->dialer().Woke(); });
}

}  // namespace vlessmini
