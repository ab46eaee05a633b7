// What the flows of one engine run share: the run's context, the flow slots, the dialer, the
// limits, the engine's counters and ad-blocking switch, the block-list check, the copy buffers,
// the engine thread's executor and the notices of flows ending. The relays and the DNS flows run
// on it; the run's flow dispatcher hands them their flows. Engine thread only, but for the
// counters and the switch (atomics the engine owns; it outlives every run).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vlessmini/engine/engine_context.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/engine/engine_limits.h"
#include "vlessmini/engine/memory.h"
#include "vlessmini/engine/shared_value.h"
#include "vlessmini/engine/slots.h"
#include "bypass/rule_set.h"
#include "vlessmini/relay/buffer_pool.h"
#include "vlessmini/relay/bypass_route.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// Whether a server name (lower case, no trailing dot) is on the block list. The relays sit below
// the DNS folder that keeps the list, so the engine hands them the check; an empty one blocks
// nothing.
using BlockedName = std::function<bool(std::string_view name)>;

class FlowEnv {
 public:
  // `counters` and `adBlock` are the engine's and outlive this.
  FlowEnv(asio::any_io_executor ex, const EngineLimits& limits,
          std::unique_ptr<FlowDialer> dialer, BlockedName blocked, EngineCounters& counters,
          const std::atomic<bool>& adBlock);

  // Cancelled when the engine stops: every flow of this engine winds down.
  EngineContext ctx;
  Slots tcpSlots;
  Slots udpSlots;
  // DNS exchanges with a server now in progress, and DNS flows open.
  size_t dnsUpstream = 0;
  size_t dnsFlows = 0;

  const asio::any_io_executor& executor() const { return ex_; }
  const EngineLimits& limits() const { return limits_; }
  FlowDialer& dialer() { return *dialer_; }
  EngineCounters& counters() { return counters_; }
  // The engine's ad-blocking switch, as SetAdBlock left it.
  bool adBlocking() const { return adBlock_.load(); }
  // Asked only while ad blocking is on.
  bool isBlocked(std::string_view name) const { return blocked_(name); }

  // The bypass rules in force: the engine's, which outlive every run (null: none are kept, and
  // nothing bypasses). Read once per flow, before its dial.
  const SharedValue<bypass::RuleSet>* bypassRules = nullptr;
  std::shared_ptr<const bypass::RuleSet> rules() const {
    return bypassRules != nullptr ? bypassRules->load() : nullptr;
  }
  // The network's own DNS servers (those the machine used before the session's override), the
  // engine's; null or empty: bypassed names are answered through the tunnel.
  const SharedValue<std::vector<std::string>>* networkResolvers = nullptr;
  std::shared_ptr<const std::vector<std::string>> resolvers() const {
    return networkResolvers != nullptr ? networkResolvers->load() : nullptr;
  }
  // Addresses the DNS answers of this run gave names, for the flows that follow them.
  BypassAddresses bypassLearned;
  // The dialer of the flows the rules send direct (sockets of the machine's own network); null:
  // every flow goes through the server.
  std::unique_ptr<FlowDialer> directDialer;

  // 16 KiB buffers every copy starts with; enough kept idle for the copies of a few busy flows
  // to take turns without reaching the allocator.
  BufferPool copyBuffers{16384, 16};
  // 64 KiB buffers a copy moves to once its reads keep filling the small one: a bulk transfer
  // then makes a quarter of the writes, and each lets the app's window open in one step.
  BufferPool bulkBuffers{65536, 2};

  // Called when a burst of TCP and UDP flows has ended, from the end of the flow that ended it.
  std::function<void()> onBurstEnd;
  // Called when the last TCP or UDP flow in use has ended, from its end.
  std::function<void()> onIdle;
  // Called when a flow's dial to the server has ended (a stream or an error), from the flow.
  std::function<void()> onSetUp;

  size_t flowsInUse() const;
  void flowStarted() { burst_.started(flowsInUse()); }
  void flowSetUp() {
    if (onSetUp) onSetUp();
  }
  void flowEnded() {
    const size_t inUse = flowsInUse();
    if (burst_.ended(inUse) && onBurstEnd) onBurstEnd();
    if (inUse == 0 && onIdle) onIdle();
  }

 private:
  asio::any_io_executor ex_;
  const EngineLimits limits_;
  BurstWatch burst_;
  std::unique_ptr<FlowDialer> dialer_;
  BlockedName blocked_;
  EngineCounters& counters_;
  const std::atomic<bool>& adBlock_;
};

// Starts a coroutine on the engine thread whose failure is logged rather than lost.
void spawnLogged(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what);

}  // namespace vlessmini
