// The packet engine: process-wide state around at most one running engine, the operations the
// tunnel calls, and the link between the tunnel's pumps and the stack.
//
// Threads: Start, Stop, SetAdBlock, IsRunning and Stats come from the helper's control threads.
// Each engine runs the stack and every flow on one engine thread of its own (one io_context). The
// tunnel's pumps either are threads of their own, calling WriteToStack and ReadFromStackBatch,
// or run as tasks on the engine thread through an EngineLoop (loop()), so that a packet crosses
// from the device to the stack and back without waking another thread. Either way the two queues
// are the only thing the pumps and the stack share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "session/params.h"
#include "vlessmini/wiring/engine_settings.h"
#include "vlessmini/proxy/vless.h"

namespace vlessmini {

class engine;

// The engine thread of one running engine, for the tasks that move packets between a device and
// the engine there (the tunnel's pumps): WriteToStack and ReadFromStackBatch with the same queues,
// bounds, drops and counters, as operations that suspend the calling task while they wait instead
// of blocking the thread. Called only from tasks on executor(). Bound to one engine: once it
// stops, both give end of stream ("EOF"). Such tasks end before the engine is stopped; a stop
// that finds them still there waits for them up to its limit and then abandons them.
class EngineLoop {
 public:
  explicit EngineLoop(std::shared_ptr<engine> e) : e_(std::move(e)) {}

  asio::any_io_executor executor() const;
  // Copies the packet into the inbound queue; without room, waits for it at most 300 ms (the
  // queue's wake ends a timer early), then drops the packet and counts it in "in_dropped".
  asio::awaitable<base::Status> WriteToStack(base::ByteView packet);
  // Replaces `block` with framed outbound packets, about 64 KiB at most; waits at most 2 ms for a
  // first one (a timer that the queue's wake ends early), and may give an empty block.
  asio::awaitable<base::Status> ReadFromStackBatch(base::Bytes& block);

 private:
  std::shared_ptr<engine> e_;
};

class EngineHost {
 public:
  explicit EngineHost(EngineSettings settings);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Stops a running engine, turns the record's server texts into the dial's vlessConfig, takes
  // the server's IPv4 addresses and starts a new engine. The helper's door has checked the
  // record already (the errors below then cannot happen); other callers get them here. The addresses are `serverIPs` when given (the ones the tunnel pinned
  // its routes for: every dial goes to one of them, so no second lookup can disagree with the
  // first and send a dial into the tunnel), otherwise the host resolved now. Errors: "invalid
  // uuid: %v", "invalid publicKey: %v", "publicKey must be 32 bytes", "invalid shortID: %v",
  // "invalid server address %q", "resolve server %s: %v", the stack's errors. A failed Start
  // leaves no engine running.
  base::Status Start(const session::Params& p, const std::vector<std::string>& serverIPs = {});
  // The MTU of the device the engine's packets leave through, for the stacks of later Starts
  // (1500 until set): the stack's link takes it, so TCP segments fit it (the MSS it offers and
  // uses is the smaller of the app's and the link's) and larger datagrams are cut into fragments
  // of it. Outside 576 to 65535 the nearest of the two is used.
  void SetMTU(int mtu);
  void SetAdBlock(bool on);
  // The session's DNS servers, whose answers the DNS cache may keep (Start forgets the last
  // session's list).
  void SetDNSServers(const std::vector<std::string>& servers);
  // The machine woke from sleep: streams made ahead are closed and never used, DNS answers past
  // their lifetime go, and the server counts as recovering until a dial reaches it. Nothing is
  // dialled for it: the next flow's dial is the check.
  void Woke();
  void Stop();
  bool IsRunning();

  // Copies the packet into the inbound queue, waiting at most 300 ms for room; a packet that
  // finds no room is dropped and counted in "in_dropped" (no error). "not running" without an
  // engine; end of stream ("EOF") while it stops.
  base::Status WriteToStack(base::ByteView packet);
  // Replaces `block` with framed outbound packets (2-byte big-endian length, then the packet),
  // about 64 KiB at most; waits at most 2 ms for a first one; empty at once without an engine.
  void ReadFromStackBatch(base::Bytes& block);
  std::string Stats();

  // The running engine's thread for packet tasks; null without an engine.
  std::shared_ptr<EngineLoop> loop();

  // The parameters of the last Start that passed validation.
  vlessConfig activeConfig();

  // Runs fn on the running engine's thread and waits for it; false without an engine. For tests
  // that need to hold the engine thread still.
  bool runOnEngineThread(const std::function<void()>& fn);

 private:
  const EngineSettings settings_;
  std::mutex engineMu;
  std::shared_ptr<engine> currentEngine;
  vlessConfig activeConfig_;
  size_t linkMTU_ = 1500;

  std::shared_ptr<engine> current();
};

// The engine of the helper process. Its dialer factory is installed once, before first use.
void setProcessEngineDialer(DialerFactory factory);
EngineHost& processEngine();

}  // namespace vlessmini
