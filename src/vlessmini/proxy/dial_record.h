// What the dials to one engine's server keep and report: the dial figures of the statistics text
// (connect, handshake and header failures, flows refused as the server's own, the last dial
// error, the label of the route the last dial took), the physical interface that the server's
// sockets are bound to, and the server's reachability (server_reach.h). The engine owns one for
// as long as it lives and hands it to each run's dialers (DialerSetup::record, then
// UpstreamServer::record); each Start begins a new session in it. Two engines keep two records.
//
// Threads: the dials write it on the engine thread; the tunnel names the interface and the
// helper's status answer reads it from the control threads. Counters are atomics; each text has
// a lock of its own, never held with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sleep_clock.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/proxy/server_reach.h"

namespace vlessmini {

// The longest last-dial-error text kept, in bytes.
inline constexpr size_t kLastDialErrorMax = 240;

class DialRecord {
 public:
  explicit DialRecord(base::SleepNow now = base::realSleepClock()) : reach_(std::move(now)) {}
  DialRecord(const DialRecord&) = delete;
  DialRecord& operator=(const DialRecord&) = delete;

  // Connections to the server that failed, for any kind of flow.
  std::atomic<uint64_t> tcp_dial_errors{0};
  // REALITY handshakes with the server that failed (cancellation included).
  std::atomic<uint64_t> reality_errors{0};
  // VLESS request headers whose sending failed.
  std::atomic<uint64_t> vless_header_errors{0};
  // Flows whose destination is one of the server's own addresses: they reached the engine only
  // because the server's route went into the tunnel, and dialling them would loop.
  std::atomic<uint64_t> server_flows_refused{0};

  // Keeps the error's text cut to kLastDialErrorMax bytes, or the empty text for none.
  void setLastDialError(const std::optional<base::Error>& err);
  std::string lastDialError() const;

  // The label of the route the last dial took: the interface's name when bound, else
  // "system-route" (kOutboundSystemRoute).
  void setOutboundInterface(std::string label);
  std::string outboundInterface() const;

  // The physical interface the server's sockets (and the direct flows') are bound to before
  // they connect (outbound_device.h); empty: no binding, the routing table decides.
  void setServerInterface(std::string ifname);
  std::string serverInterface() const;

  ServerReach& reach() { return reach_; }

  // The figures above as the statistics text reads them.
  DialFigures figures() const;

  // A new session: the counters are 0, both texts empty, the server reachable, and no interface
  // is bound until the tunnel names one.
  void startSession();

 private:
  mutable std::mutex errorMu_;
  std::string lastDialError_;
  mutable std::mutex labelMu_;
  std::string outboundInterface_;
  mutable std::mutex interfaceMu_;
  std::string serverInterface_;
  ServerReach reach_;
};

}  // namespace vlessmini
