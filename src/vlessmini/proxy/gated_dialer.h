// The direct flows' dialer as the engine uses it: before each dial it asks the kill switch's gate
// (session/direct_gate.h), when the session has one, to let the destination out, and dials only
// once the gate says yes. Without a gate it is the dialer it wraps. The wait for the gate is
// bounded; a gate that refuses, or does not answer in time, fails the dial with its reason, and
// nothing is sent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "session/direct_gate.h"
#include "vlessmini/engine/shared_value.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// The engine's gate of the moment; its pointer is null while there is none.
using DirectGateSlot = SharedValue<std::shared_ptr<session::DirectGate>>;

// How long a direct dial waits for the gate: about what opening it takes when the firewall's tool
// is slow (it is run with a limit of its own), well inside an app's connect timeout.
inline constexpr std::chrono::milliseconds kDirectGateWait{5000};

class GatedDialer : public FlowDialer {
 public:
  // `gate` is the engine's and outlives this dialer; `inner` dials once the gate is open.
  GatedDialer(asio::any_io_executor ex, std::unique_ptr<FlowDialer> inner,
              const DirectGateSlot* gate, std::chrono::milliseconds wait = kDirectGateWait);
  ~GatedDialer() override;

  asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(
      EngineContext& ctx, uint8_t command, const Destination& dest) override;
  void Woke() override { inner_->Woke(); }

 private:
  // Where the gate's answers are posted, for as long as this dialer lives: an answer that comes
  // from another thread after the engine run has ended is dropped instead of reaching it.
  struct Mailbox {
    std::mutex mu;
    bool open = true;
    asio::any_io_executor ex;
  };

  asio::awaitable<base::Status> open(EngineContext& ctx, session::DirectGate& gate,
                                     uint32_t address, uint16_t port);

  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<FlowDialer> inner_;
  const DirectGateSlot* gate_;
  std::chrono::milliseconds wait_;
};

}  // namespace vlessmini
