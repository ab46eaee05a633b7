// The packet engine: process-wide state around at most one running engine, the operations the
// tunnel calls, and the link between the tunnel's pump threads and the stack.
//
// Threads: Start, Stop, SetAdBlock, IsRunning and Stats come from the helper's control threads;
// WriteToStack from the tunnel's outbound pump and ReadFromStackBatch from its inbound pump. Each
// engine runs the stack and every flow on one engine thread of its own (one io_context); the
// queues are the only thing the pumps and the engine thread share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "vlessmini/engine_settings.h"
#include "vlessmini/vless.h"

namespace vlessmini {

class engine;

class EngineHost {
 public:
  explicit EngineHost(EngineSettings settings);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Stops a running engine, validates the server parameters, takes the server's IPv4 addresses
  // and starts a new engine. The addresses are `serverIPs` when given (the ones the tunnel pinned
  // its routes for: every dial goes to one of them, so no second lookup can disagree with the
  // first and send a dial into the tunnel), otherwise the host resolved now. Errors: "invalid
  // uuid: %v", "invalid publicKey: %v", "publicKey must be 32 bytes", "invalid shortID: %v",
  // "invalid server address %q", "resolve server %s: %v", the stack's errors. A failed Start
  // leaves no engine running.
  base::Status Start(const std::string& host, int port, const std::string& uuid,
                     const std::string& publicKey, const std::string& shortID,
                     const std::string& serverName,
                     const std::vector<std::string>& serverIPs = {});
  void SetAdBlock(bool on);
  // The session's DNS servers, whose answers the DNS cache may keep (Start forgets the last
  // session's list).
  void SetDNSServers(const std::vector<std::string>& servers);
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

  std::shared_ptr<engine> current();
};

// The engine of the helper process. Its dialer factory is installed once, before first use.
void setProcessEngineDialer(DialerFactory factory);
EngineHost& processEngine();

}  // namespace vlessmini
