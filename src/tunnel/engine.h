// The packet engine as the tunnel sees it. The engine is process-wide (at most one runs); this
// interface lets the tunnel be built and tested without it, and the real engine is adapted to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tunnel {

class Engine {
 public:
  virtual ~Engine() = default;

  // Stops any running engine first, validates the server parameters and starts a new engine
  // that dials the server directly, at the addresses `serverIPs` only (those the tunnel pinned
  // its routes for; the engine does not resolve the host again). An error leaves no engine
  // running.
  virtual base::Status Start(const std::string& host, int port, const std::string& uuid,
                             const std::string& publicKey, const std::string& shortID,
                             const std::string& serverName,
                             const std::vector<std::string>& serverIPs) = 0;

  // The engine-wide ad-blocking switch; the tunnel sets it right after a successful Start.
  virtual void SetAdBlock(bool on) = 0;

  // The session's DNS servers (those the machine's resolver is pointed at), set right after a
  // successful Start: the engine keeps DNS answers from these servers only.
  virtual void SetDNSServers(const std::vector<std::string>& servers) = 0;

  // Stops the running engine; safe when nothing runs.
  virtual void Stop() = 0;

  virtual bool IsRunning() = 0;

  // Copies one IP packet (no link header) into the engine's inbound queue. Fails only when no
  // engine runs ("not running") or it is stopping (end of stream). A packet that finds the queue
  // full for 300 ms is dropped and counted by the engine: that is not an error.
  virtual base::Status WriteToStack(std::span<const uint8_t> packet) = 0;

  // Replaces `block` with the outbound packets now available, framed as records of a 16-bit
  // big-endian length followed by that many bytes of one IP packet, about 64 KiB at most.
  // Waits about 2 ms for a first packet; leaves `block` empty when none comes, and at once when
  // no engine runs. The caller passes the same vector each time so its storage is reused.
  virtual void ReadFromStackBatch(std::vector<uint8_t>& block) = 0;

  // The statistics text, one JSON object on one line.
  virtual std::string Stats() = 0;
};

}  // namespace tunnel
