// What the control server needs from the tunnel. The helper's one tunnel implements it; tests
// pass a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "ipc/records.h"

namespace ipc {

// The detail of SetBypass's error when no session is up (the control server answers 409).
struct NotConnected {};

class TunnelControl {
 public:
  virtual ~TunnelControl() = default;

  // Brings the session up with `p`; returns when it is up or has failed (and was rolled back).
  virtual base::Status Up(const session::Params& p) = 0;
  // Up for the session the helper restores by itself at its start; where the tunnel can, a
  // failure with the kill switch on keeps its rules in place for the next try.
  virtual base::Status Restore(const session::Params& p) { return Up(p); }
  // Replaces the bypass rules of the running session with `rules`, checked already: flows opened
  // from now on follow them, flows already open keep their way. Without a session up it fails
  // with the NotConnected detail, changing nothing.
  virtual base::Status SetBypass(const session::Bypass& rules) = 0;
  // Puts the process `pid` into the group of programs outside the tunnel; `pid` is the caller's
  // own, as the control socket's peer credentials give it. Without a session up it fails with
  // the NotConnected detail.
  virtual base::Status AdmitOutside(int64_t /*pid*/) {
    return base::Error("apps outside the tunnel are not available here");
  }
  // Takes the session down; never fails.
  virtual void Down() = 0;
  // Takes the session down for a helper that stops while the wish to stay connected stands:
  // where the tunnel can, the kill switch's rules stay for the helper that comes next.
  virtual void Suspend() { Down(); }
  // "disconnected", "connecting" or "connected".
  virtual std::string State() = 0;
  // When the session reached "connected"; the zero time_point when not connected.
  virtual std::chrono::system_clock::time_point Since() = 0;
  // The engine's statistics JSON text, or "" when the engine is not running.
  virtual std::string Stats() = 0;
  // (received, sent) bytes of the current or last session, read without the tunnel's lock.
  virtual std::pair<uint64_t, uint64_t> Counters() = 0;
  // Whether the kill switch is holding traffic back because the tunnel no longer carries it.
  virtual bool Blocked() { return false; }
  // Whether the connected tunnel carries traffic: "ok", "no_network", "recovering" or
  // "server_unreachable"; "" when not connected (the status answer then leaves the key out).
  virtual std::string Health() { return ""; }
};

}  // namespace ipc
