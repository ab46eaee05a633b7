// A packet engine for the tunnel's tests: it records every call in order as a line ("Start host
// port ... via [ips]", "SetMTU 1280", "Stop"), keeps the packets the pumps write to it, hands out
// the blocks a test pushes, and can be told to fail. It has no event loop, so the pumps run on
// threads of their own. Thread-safe: the pumps call it while the test reads it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/engine.h"

namespace tunnel::testing {

class FakeEngine : public session::Engine {
 public:
  using Bytes = std::vector<uint8_t>;

  base::Status Start(const session::Params& p, const std::vector<std::string>& serverIPs) override;
  void SetMTU(int mtu) override;
  void SetAdBlock(bool on) override;
  void SetDNSServers(const std::vector<std::string>& servers) override;
  void SetPhysicalInterface(const std::string& ifname) override;
  // Recorded as "SetBypass" with the count of each list; always takes them.
  base::Status SetBypass(const session::Bypass& rules) override;
  // Kept, not recorded as calls: the tunnel gives them whenever the network's resolvers are read.
  void SetNetworkResolvers(const std::vector<std::string>& servers) override;
  void SetDirectGate(std::shared_ptr<session::DirectGate> gate) override;
  std::vector<std::string> networkResolvers();
  std::shared_ptr<session::DirectGate> directGate();
  void Woke() override;
  void Stop() override;
  bool IsRunning() override { return running.load(); }
  base::Status WriteToStack(std::span<const uint8_t> packet) override;
  // Waits about 2 ms for a pushed block, as the real engine waits for packets.
  void ReadFromStackBatch(std::vector<uint8_t>& block) override;
  std::string Stats() override { return "{\"running\":true,\"uptime_sec\":0}"; }

  // A block (framed as ReadFromStackBatch frames them) for the next read.
  void pushBlock(Bytes b);
  std::vector<std::string> callList();
  void clearCalls();
  // The packets written to the stack, each a copy.
  std::vector<Bytes> toStackPackets();

  std::optional<base::Error> startError;  // Start fails with it
  bool writeFails = false;                // WriteToStack fails with "EOF"
  std::atomic<bool> running{false};
  // Set when Stop came while a pump was inside WriteToStack or ReadFromStackBatch.
  std::atomic<bool> stoppedUnderPump{false};

 private:
  void record(std::string s);

  std::atomic<int> inFlight_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Bytes> toStack_;
  std::deque<Bytes> outBlocks_;
  std::vector<std::string> resolvers_;
  std::shared_ptr<session::DirectGate> gate_;
};

}  // namespace tunnel::testing
