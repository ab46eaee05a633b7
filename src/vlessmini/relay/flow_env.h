// What the flows of one engine share: the engine's context, the flow slots, the dialer, the
// limits, the block-list check, the engine thread's executor and the notices of flows ending. The
// relays and the DNS flows run on it; the engine's flow handler hands them their flows. Engine
// thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vlessmini/engine/engine_context.h"
#include "vlessmini/engine/engine_limits.h"
#include "vlessmini/engine/memory.h"
#include "vlessmini/engine/slots.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// The process-wide ad-blocking switch: false at process start, written by SetAdBlock.
std::atomic<bool>& adBlockEnabled();

// Whether a server name (lower case, no trailing dot) is on the block list. The relays sit below
// the DNS folder that keeps the list, so the engine hands them the check; an empty one blocks
// nothing.
using BlockedName = std::function<bool(std::string_view name)>;

class FlowEnv {
 public:
  FlowEnv(asio::any_io_executor ex, const EngineLimits& limits,
          std::unique_ptr<FlowDialer> dialer, BlockedName blocked);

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
  // Asked only while ad blocking is on.
  bool isBlocked(std::string_view name) const { return blocked_(name); }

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
};

// Starts a coroutine on the engine thread whose failure is logged rather than lost.
void spawnLogged(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what);

}  // namespace vlessmini
