// How the engine's direct flows (those the bypass rules send past the server) get through the
// kill switch where the firewall cannot tell the engine's own sockets from any other program's.
// On Linux they carry a mark (direct_mark.h) and one rule lets out what carries it: there is no
// gate. macOS's packet filter has no socket marks, so it lets them out by their destination
// instead, and the engine asks the gate to open the way to each destination before it dials.
//
// The tunnel owns the gate and hands it to the engine (Engine::SetDirectGate) while the kill
// switch is on; the engine calls it from its thread, and an answer may come from another.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace session {

class DirectGate {
 public:
  virtual ~DirectGate() = default;

  using Done = std::function<void(base::Status)>;
  // Opens the way out to `address` (IPv4, host order) and `port` for the engine's direct flows.
  // Calls `done` exactly once: with ok once flows there may leave, or with the reason they may
  // not. When nothing needs to change it is called at once, on the caller's thread; otherwise
  // later, from another thread. Never blocks the caller.
  virtual void Open(uint32_t address, uint16_t port, Done done) = 0;
};

}  // namespace session
