// The packet engine: the object that the helper's composition root builds (app/tunnel_factory.cc)
// and hands to the tunnel as its session::Engine. It owns what outlives a session: its settings
// (limits and timers, the dialer factory, the server lookup), the counters and the statistics
// text, the dial record (the dial's figures, the interface the server's sockets are bound to,
// the server's reachability), the DNS cache and the ad-blocking switch. Each Start makes one
// engine run (engine_run.h) with its queues, thread, stack, flows and buffer pools; Stop ends it.
// At most one run is under way at a time. Tests build engines of their own, each with its own
// counters, dial record, cache and switch. What two engines still share is the process's: lwIP
// (one stack at a time).
//
// Threads: Start, Stop, the setters, IsRunning and Stats come from the helper's control threads.
// Each run runs the stack and every flow on one engine thread of its own (one io_context). The
// tunnel's pumps either are threads of their own, calling WriteToStack and ReadFromStackBatch,
// or run as tasks on the engine thread through the run's PacketTasks (Loop()), so that a packet
// crosses from the device to the stack and back without waking another thread. Either way the
// two queues are the only thing the pumps and the stack share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "bypass/rule_set.h"
#include "session/engine.h"
#include "session/params.h"
#include "vlessmini/dns/dns_cache.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/engine/shared_value.h"
#include "vlessmini/proxy/dial_record.h"
#include "vlessmini/proxy/gated_dialer.h"
#include "vlessmini/proxy/vless.h"
#include "vlessmini/wiring/engine_settings.h"

namespace vlessmini {

class EngineRun;

class Engine : public session::Engine {
 public:
  explicit Engine(EngineSettings settings);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops a running run, turns the record's server texts into the dial's VlessConfig, takes the
  // server's IPv4 addresses and starts a new run. The helper's door has checked the record
  // already (the errors below then cannot happen); other callers get them here. The addresses
  // are `serverIPs` when given (the ones the tunnel pinned its routes for: every dial goes to one
  // of them, so no second lookup can disagree with the first and send a dial into the tunnel),
  // otherwise the host resolved now. Errors: "invalid uuid: %v", "invalid publicKey: %v",
  // "publicKey must be 32 bytes", "invalid shortID: %v", "invalid server address %q",
  // "resolve server %s: %v", the stack's errors. A failed Start leaves no run under way.
  base::Status Start(const session::Params& p, const std::vector<std::string>& serverIPs) override;
  base::Status Start(const session::Params& p) { return Start(p, {}); }
  // The MTU of the device the engine's packets leave through, for the stacks of later Starts
  // (1500 until set): the stack's link takes it, so TCP segments fit it (the MSS it offers and
  // uses is the smaller of the app's and the link's) and larger datagrams are cut into fragments
  // of it. Outside 576 to 65535 the nearest of the two is used.
  void SetMTU(int mtu) override;
  void SetAdBlock(bool on) override;
  // Builds the rules and puts them in place of the running ones for flows opened from now on.
  // Errors: the rule set's (bypass/rule_set.h), nothing replaced.
  base::Status SetBypass(const session::Bypass& rules) override;
  // The network's own DNS servers, which bypassed names are asked of (IPv4 literals; others are
  // left out); Start forgets the last session's.
  void SetNetworkResolvers(const std::vector<std::string>& servers) override;
  // The kill switch's gate that direct dials pass first (session/direct_gate.h); Start forgets
  // the last session's.
  void SetDirectGate(std::shared_ptr<session::DirectGate> gate) override;
  // The rules in force, null when nothing bypasses the tunnel; read once per flow.
  std::shared_ptr<const bypass::RuleSet> bypassRules() const;
  // The session's DNS servers, whose answers the DNS cache may keep (Start forgets the last
  // session's list).
  void SetDNSServers(const std::vector<std::string>& servers) override;
  // The server dial's own switches, in the dial record: the interface its connections (and the
  // direct flows') leave through, and whether its recent dials failed (proxy/dial_record.h).
  void SetPhysicalInterface(const std::string& ifname) override;
  bool ServerUnreachable() override;
  // The machine woke from sleep: streams made ahead are closed and never used, DNS answers past
  // their lifetime go, and the server counts as recovering until a dial reaches it. Nothing is
  // dialled for it: the next flow's dial is the check.
  void Woke() override;
  // Since the last wake no dial to the server has succeeded (proxy/server_reach.h).
  bool ServerRecovering() override;
  void Stop() override;
  bool IsRunning() override;

  // Copies the packet into the queue to the stack, waiting at most 300 ms for room; a packet
  // that finds no room is dropped and counted in "in_dropped" (no error). "not running" without
  // a run; end of stream ("EOF") while it stops.
  base::Status WriteToStack(std::span<const uint8_t> packet) override;
  // Replaces `block` with framed packets from the stack (2-byte big-endian length, then the
  // packet), about 64 KiB at most; waits at most 2 ms for a first one; empty at once without a
  // run.
  void ReadFromStackBatch(std::vector<uint8_t>& block) override;
  std::string Stats() override;

  // The running run's thread for the pump tasks (PacketTasks); null without a run.
  std::shared_ptr<session::EngineLoop> Loop() override;

  EngineCounters& counters() { return counters_; }
  DialRecord& dialRecord() { return *dial_; }
  DnsCache& dnsCache() { return dnsCache_; }

  // The parameters of the last Start that passed validation.
  VlessConfig activeConfig();

  // Runs fn on the running run's thread and waits for it; false without a run. For tests that
  // need to hold the engine thread still.
  bool runOnEngineThread(const std::function<void()>& fn);

 private:
  std::shared_ptr<EngineRun> current();

  const EngineSettings settings_;
  EngineCounters counters_;
  // Shared with the dialers of each run, whose abandoned dials may end after the run.
  const std::shared_ptr<DialRecord> dial_ = std::make_shared<DialRecord>();
  DnsCache dnsCache_;
  std::atomic<bool> adBlock_{false};
  SharedValue<bypass::RuleSet> bypass_;
  SharedValue<std::vector<std::string>> networkResolvers_;
  DirectGateSlot directGate_;
  std::mutex runMu_;  // guards the three below
  std::shared_ptr<EngineRun> run_;
  VlessConfig activeConfig_;
  size_t linkMTU_ = 1500;
};

}  // namespace vlessmini
