// One run of the engine, from a Start to the Stop after it: the two queues between the tunnel and
// the stack, the engine thread with its io_context, the stack, the flows' shared state and the
// flow dispatcher. The Engine (engine.h) makes a run at each Start and drops it at Stop; a run is
// never reused.
//
// Threads: create, stop and the queue accessors come from the engine's callers; everything else
// runs on the run's own engine thread, which is the only one that touches the stack, the flows
// and the timers. What the run borrows from its engine (settings, counters, DNS cache, ad-blocking
// switch) outlives it.
//
// The run's work is spread over three files: engine_run.cc (making and stopping a run, the
// stack's link), packet_loops.cc (the packets between the queues and the stack, and the pump
// tasks' side of the queues), memory_reclaim.cc (when idle memory goes back).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "netstack/stack.h"
#include "session/engine.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/engine/memory.h"
#include "vlessmini/engine/stack_queues.h"
#include "vlessmini/proxy/dialer_setup.h"
#include "vlessmini/proxy/gated_dialer.h"
#include "vlessmini/relay/flow_env.h"
#include "vlessmini/wiring/engine_settings.h"
#include "vlessmini/wiring/flow_dispatcher.h"

namespace vlessmini {

// The engine thread's io_context, able to destroy the handlers still queued in it (coroutine
// frames of abandoned flows among them) while everything they may touch is still there: left to
// ~io_context, that would happen after the run's other members are gone.
class EngineIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroyPending() { shutdown(); }
};

// What a run borrows from the engine that makes it; all of it outlives the run.
struct RunShared {
  const EngineSettings& settings;
  EngineCounters& counters;
  DnsCache& dnsCache;
  const std::atomic<bool>& adBlock;
  const SharedValue<bypass::RuleSet>& bypass;
  const SharedValue<std::vector<std::string>>& networkResolvers;
  const DirectGateSlot& directGate;
};

class EngineRun {
 public:
  // Makes the run's dialer from `setup` (the server and its addresses), its stack with a link of
  // `mtu`, and starts the engine thread. "no server dialer in this build" without a dialer; the
  // stack's errors.
  static base::Result<std::shared_ptr<EngineRun>> create(RunShared shared, DialerSetup setup,
                                                         size_t mtu);
  ~EngineRun() { stop(); }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  StackQueues& queues() { return queues_; }
  asio::io_context& io() { return io_; }
  const EngineSettings& settings() const { return shared_.settings; }
  EngineCounters& counters() { return shared_.counters; }

  // For the pump task on the engine thread (PacketTasks): hands a packet straight to the stack,
  // without a copy or a trip through the queue, when nothing waits in the queue ahead of it.
  // False when it must be queued (packets ahead, no stack yet, or the run is ending).
  bool inputNow(std::span<const uint8_t> packet, bool checksumTrusted);

  // For the pump tasks on the engine thread (PacketTasks): wait until the queue to the stack may
  // have room, at most until `deadline`; wait at most `wait` for a packet in the queue from the
  // stack. Either ends early on the queue's wake or the done signal, and may end early without a
  // reason.
  asio::awaitable<void> waitToStackRoom(asio::steady_timer::time_point deadline);
  asio::awaitable<void> waitFromStack(std::chrono::nanoseconds wait);

  // For the pump from the stack on the engine thread (PacketTasks): the stack writes to the device
  // itself (netstack::Stack::SetGatheredWrite). False once the run is ending.
  bool setDeviceWrite(netstack::GatheredWrite write, bool segments);

  // Cancels the context (flows wind down), raises done, takes the stack down on the engine
  // thread and waits for the thread to finish, at most the settings' stopWait (then the flows
  // still running are abandoned and destroyed here). Runs once.
  void stop();

  // The machine woke from sleep: the dialer drops what it made ahead, on the engine thread.
  void woke();

 private:
  explicit EngineRun(RunShared shared);

  // packet_loops.cc
  // The stack's link: a packet the stack sends, staged for the queue from the stack.
  void linkWrite(std::span<const uint8_t> packet);
  // Queue to the stack -> the stack's input, in bursts of at most 256 packets.
  asio::awaitable<void> toStackLoop();
  // Staged packets -> queue from the stack, each waiting at most enqueueWait for room.
  asio::awaitable<void> fromStackLoop();

  // memory_reclaim.cc
  // Every memoryCheckEvery: pools unused for a period let their idle buffers go, and the heap
  // gives its free pages back when over its budget.
  asio::awaitable<void> memoryLoop();
  // A moment after a burst of flows has ended, or the last flow: the pools' idle buffers go, and
  // the free memory too when the heap is over its budget, or when the run is without flows then.
  void reclaimSoon();
  // While flows are being set up, a look once per reclaimAfterBurst: when a burst of set-ups
  // has ended and none followed for a whole period, the free memory goes back.
  void watchSetups();

  const RunShared shared_;
  EngineIo io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  StackQueues queues_;
  std::shared_ptr<FlowEnv> flows_;
  std::shared_ptr<FlowDispatcher> dispatcher_;
  std::unique_ptr<netstack::Stack> stack_;
  // Packets the stack wrote while the queue from the stack had no room.
  std::deque<base::Bytes> staging_;
  // The loops' waits: for packets to the stack, for staged packets or room from the stack.
  asio::steady_timer toStackWake_;
  asio::steady_timer fromStackWake_;
  // The pump tasks' waits on the queues (PacketTasks).
  asio::steady_timer toStackRoomWake_;
  asio::steady_timer fromStackBatchWake_;
  asio::steady_timer memoryTimer_;
  asio::steady_timer reclaimTimer_;
  bool reclaimPending_ = false;
  SetupBurstWatch setups_;
  asio::steady_timer setupsTimer_;
  bool setupsWatched_ = false;
  std::thread thread_;
  std::once_flag stopOnce_;
};

// The engine thread of one run, for the tasks that move packets between a device and the engine
// there (the tunnel's pumps): WriteToStack and ReadFromStackBatch with the same queues, bounds,
// drops and counters as Engine's, as operations that suspend the calling task while they wait
// instead of blocking the thread. Called only from tasks on Executor(). Bound to one run: once
// it stops, both give end of stream ("EOF"). Such tasks end before the run is stopped; a stop
// that finds them still there waits for them up to its limit and then abandons them.
class PacketTasks : public session::EngineLoop {
 public:
  explicit PacketTasks(std::shared_ptr<EngineRun> run) : run_(std::move(run)) {}

  asio::any_io_executor Executor() override;
  // Copies the packet into the queue to the stack; without room, waits for it at most 300 ms
  // (the queue's wake ends a timer early), then drops the packet and counts it in "in_dropped".
  asio::awaitable<base::Status> WriteToStack(std::span<const uint8_t> packet,
                                             bool checksumTrusted) override;
  // Replaces `block` with framed packets from the stack, about 64 KiB at most; waits at most
  // 2 ms for a first one (a timer that the queue's wake ends early), and may give an empty block.
  asio::awaitable<base::Status> ReadFromStackBatch(std::vector<uint8_t>& block) override;
  // The stack writes straight to the device at the end of each loop turn (EngineRun).
  bool SetDeviceWrite(GatheredWrite write, bool segments) override;

 private:
  std::shared_ptr<EngineRun> run_;
};

}  // namespace vlessmini
