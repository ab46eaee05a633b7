// The packet engine as a session sees it: what the tunnel calls to start and stop it and what its
// pumps call to move packets to and from the stack. vlessmini::Engine implements it; the tunnel
// is built and tested without it, against fakes of its own. At most one engine run is under way
// at a time, and the helper's composition root builds the one engine the tunnel is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "session/direct_gate.h"
#include "session/gathered_packet.h"
#include "session/params.h"

namespace session {

// The event loop of an engine that runs on one thread of its own. The pumps may run there as
// tasks (pumps.h): a packet then goes from the device through the stack and back without waking
// another thread. Bound to the engine that was running when Engine::Loop gave it; its operations
// are called only from tasks on Executor(), and such tasks end before that engine is stopped.
class EngineLoop {
 public:
  virtual ~EngineLoop() = default;

  virtual asio::any_io_executor Executor() = 0;

  // Engine::WriteToStack and Engine::ReadFromStackBatch with the same bounds and results, for a
  // task on Executor(): where those block their thread, these suspend the task instead. Once the
  // engine has stopped both give end of stream ("EOF"). `checksumTrusted`: the system vouched for
  // the packet's TCP/UDP checksum (tunnel::Device::TryRead), which may be left partial; the
  // stack then does not check it.
  virtual asio::awaitable<base::Status> WriteToStack(std::span<const uint8_t> packet,
                                                     bool checksumTrusted) = 0;
  virtual asio::awaitable<base::Status> ReadFromStackBatch(std::vector<uint8_t>& block) = 0;

  // From now on the engine writes the stack's packets to `write` itself, all those of one loop
  // turn in one call at its end, gathered from the stack's buffers (valid during the call only),
  // instead of handing them out through ReadFromStackBatch. `segments`: the device cuts large
  // IPv4 TCP segments and finishes partial checksums, and the stack sends such. False when the
  // engine cannot (then nothing changed). An empty `write` ends it, after what was gathered went
  // out. Called from a task on Executor().
  using GatheredWrite = std::function<void(std::span<const GatheredPacket> packets)>;
  virtual bool SetDeviceWrite(GatheredWrite write, bool segments) {
    (void)write;
    (void)segments;
    return false;
  }
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Stops any running engine first and starts a new engine for the session's server (the
  // record's host, port, identity, key, short id and server name, as the helper's door checked
  // them) that dials the server directly, at the addresses `serverIPs` only (those the tunnel
  // pinned its routes for; the engine does not resolve the host again). An error leaves no
  // engine running.
  virtual base::Status Start(const session::Params& p,
                             const std::vector<std::string>& serverIPs) = 0;

  // The session's MTU, set right before Start: the new engine's stack sends nothing larger than
  // the device carries.
  virtual void SetMTU(int mtu) { (void)mtu; }

  // The engine-wide ad-blocking switch; the tunnel sets it right after a successful Start.
  virtual void SetAdBlock(bool on) = 0;

  // The session's DNS servers (those the machine's resolver is pointed at), set right after a
  // successful Start: the engine keeps DNS answers from these servers only.
  virtual void SetDNSServers(const std::vector<std::string>& servers) = 0;

  // Replaces the bypass rules of the running engine (Start takes the record's own): flows opened
  // from then on follow the new rules, flows already open keep their way. The rules have passed
  // the helper's door; an engine that cannot decide with them says so.
  virtual base::Status SetBypass(const session::Bypass& rules) {
    (void)rules;
    return base::Error("this engine has no bypass rules");
  }

  // The DNS servers of the physical network (those the session's DNS override replaced), set
  // after the override: the names the bypass rules send direct are asked of them, from the
  // machine's own network. Empty: those names are answered through the tunnel.
  virtual void SetNetworkResolvers(const std::vector<std::string>& servers) { (void)servers; }

  // The gate the engine's direct flows pass before they dial (direct_gate.h), set right after a
  // successful Start while the kill switch is on where the firewall lets them out by destination;
  // null (and Start forgets the last session's): they dial at once.
  virtual void SetDirectGate(std::shared_ptr<DirectGate> gate) { (void)gate; }

  // The physical interface that the engine's own connections to the server leave through,
  // whatever the routing table says at the moment: set right after a successful Start and again
  // whenever the tunnel follows the network to another interface. Empty: no binding.
  virtual void SetPhysicalInterface(const std::string& ifname) { (void)ifname; }

  // Whether the recent dials to the server failed (connect, authentication or request header,
  // whatever the stage), for the status answer's health.
  virtual bool ServerUnreachable() { return false; }

  // The machine woke from sleep: streams made ahead are closed and never used, DNS answers past
  // their lifetime go, and the server counts as recovering until a flow's dial reaches it (no
  // probe is dialled for that).
  virtual void Woke() {}
  // Since the last wake no dial to the server has succeeded, for the status answer's health.
  virtual bool ServerRecovering() { return false; }

  // Stops the running engine; safe when nothing runs.
  virtual void Stop() = 0;

  virtual bool IsRunning() = 0;

  // Copies one IP packet (no link header) into the engine's queue to the stack. Fails only when no
  // engine runs ("not running") or it is stopping (end of stream). A packet that finds the queue
  // full for 300 ms is dropped and counted by the engine: that is not an error.
  virtual base::Status WriteToStack(std::span<const uint8_t> packet) = 0;

  // Replaces `block` with the packets from the stack now available, framed as records of a 16-bit
  // big-endian length followed by that many bytes of one IP packet, about 64 KiB at most.
  // Waits about 2 ms for a first packet; leaves `block` empty when none comes, and at once when
  // no engine runs. The caller passes the same vector each time so its storage is reused.
  virtual void ReadFromStackBatch(std::vector<uint8_t>& block) = 0;

  // The statistics text, one JSON object on one line.
  virtual std::string Stats() = 0;

  // The running engine's event loop, or null when it has none for the pumps (they are then
  // threads of their own).
  virtual std::shared_ptr<EngineLoop> Loop() { return nullptr; }
};

}  // namespace session
