#include "tunnel_fakes/fake_engine.h"

#include <chrono>

#include "base/format.h"

namespace tunnel::testing {

base::Status FakeEngine::Start(const session::Params& p,
                               const std::vector<std::string>& serverIPs) {
  record(base::cat("Start ", p.host, " ", p.port, " ", p.uuid, " ", p.publicKey, " ", p.shortID,
                   " ", p.serverName, " via ", base::formatList(serverIPs)));
  if (startError) return *startError;
  running = true;
  return base::ok();
}

void FakeEngine::SetMTU(int mtu) { record(base::cat("SetMTU ", mtu)); }
void FakeEngine::SetAdBlock(bool on) { record(base::cat("SetAdBlock ", on)); }
void FakeEngine::SetDNSServers(const std::vector<std::string>& servers) {
  record(base::cat("SetDNSServers ", base::formatList(servers)));
}
void FakeEngine::SetPhysicalInterface(const std::string& ifname) {
  record(base::cat("SetPhysicalInterface ", ifname));
}
void FakeEngine::Woke() { record("Woke"); }

base::Status FakeEngine::SetBypass(const session::Bypass& rules) {
  record(base::cat("SetBypass ", rules.domains.size(), " ", rules.networks.size(), " ",
                   rules.tunnelDomains.size(), " ", rules.tunnelNetworks.size()));
  return base::ok();
}

void FakeEngine::SetNetworkResolvers(const std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> lock(mu_);
  resolvers_ = servers;
}

void FakeEngine::SetDirectGate(std::shared_ptr<session::DirectGate> gate) {
  std::lock_guard<std::mutex> lock(mu_);
  gate_ = std::move(gate);
}

std::vector<std::string> FakeEngine::networkResolvers() {
  std::lock_guard<std::mutex> lock(mu_);
  return resolvers_;
}

std::shared_ptr<session::DirectGate> FakeEngine::directGate() {
  std::lock_guard<std::mutex> lock(mu_);
  return gate_;
}

void FakeEngine::Stop() {
  if (inFlight_.load() != 0) stoppedUnderPump = true;
  running = false;
  record("Stop");
}

base::Status FakeEngine::WriteToStack(std::span<const uint8_t> packet) {
  ++inFlight_;
  std::lock_guard<std::mutex> lock(mu_);
  --inFlight_;
  if (!running) return base::Error("not running");
  if (writeFails) return base::Error("EOF");
  toStack_.emplace_back(packet.begin(), packet.end());
  return base::ok();
}

void FakeEngine::ReadFromStackBatch(std::vector<uint8_t>& block) {
  ++inFlight_;
  block.clear();
  std::unique_lock<std::mutex> lock(mu_);
  if (running && outBlocks_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(2));
  if (running && !outBlocks_.empty()) {
    block = std::move(outBlocks_.front());
    outBlocks_.pop_front();
  }
  --inFlight_;
}

void FakeEngine::pushBlock(Bytes b) {
  std::lock_guard<std::mutex> lock(mu_);
  outBlocks_.push_back(std::move(b));
  cv_.notify_all();
}

std::vector<std::string> FakeEngine::callList() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void FakeEngine::clearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

std::vector<FakeEngine::Bytes> FakeEngine::toStackPackets() {
  std::lock_guard<std::mutex> lock(mu_);
  return toStack_;
}

void FakeEngine::record(std::string s) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(s));
}

}  // namespace tunnel::testing
