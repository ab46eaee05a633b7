// The packet engine: one packet from the TUN device to the server's socket and back, top to
// bottom. Each step names the file it happens in.
//
// From the device to the server:
//  1. The tunnel's pump to the stack reads a batch of packets from the TUN device
//     (tunnel/device/tun_linux.cc, Device::Read) and hands each to the engine
//     (tunnel/session/pumps.cc: on the engine thread, PacketTasks::WriteToStack; as a thread of
//     its own, Engine::WriteToStack below).
//  2. The packet is copied into the queue to the stack (engine/stack_queues.h,
//     engine/packet_queue.h); with no room for 300 ms it is dropped and counted in "in_dropped".
//  3. On the engine thread, EngineRun::toStackLoop (wiring/packet_loops.cc) takes it from the
//     queue and feeds it to the stack (netstack/stack.cc, Stack::Input; lwIP inside;
//     netstack/flow_dispatch.cc hands each new flow to the run's flow handler).
//  4. A packet that opens a flow reaches the run's FlowDispatcher (wiring/flow_dispatcher.cc):
//     IPv6 is refused there; a TCP connection goes to the TCP relay, a UDP flow to port 53 to the
//     DNS interception, any other UDP flow to the UDP relay.
//  5. The relay (relay/tcp_relay.cc; relay/udp_relay.cc; dns/dns_flow.cc) takes a flow slot,
//     peeks at the TLS server name when ad blocking is on (relay/sni.cc) and asks the run's
//     dialer for a stream to the flow's destination (relay/flow_dialer.h).
//  6. The server dialer (proxy/server_dialer.cc) hands over a stream made ahead
//     (proxy/ready_streams.cc) or dials one (proxy/dial.cc): a TCP connect to one of the server's
//     pinned addresses, bound to the physical interface (proxy/outbound_device_linux.cc) and with
//     fast open (proxy/fast_open_linux.cc), the REALITY handshake (proxy/reality.cc over
//     tls/client.cc), then the VLESS request header naming the destination (proxy/vless.cc,
//     proxy/vless_conn.cc).
//  7. The relay copies the app's bytes from the stack's connection (netstack/tcp_conn.cc) into
//     the stream (tls/stream.cc), which seals them into TLS records on the server socket.
//
// From the server back to the device:
//  8. The relay copies what the stream reads from the server socket into the stack's
//     connection; lwIP makes packets of it and writes them to the run's link.
//  9. With the pumps on the engine thread and a device that takes gathered writes, the pump from
//     the stack has handed the run a writer (PacketTasks::SetDeviceWrite): the stack holds each
//     packet as pieces of lwIP's buffers and writes them all to the device at the end of the
//     loop turn (netstack/stack.cc, Device::WriteGathered; large TCP segments and partial
//     checksums with offload). Steps 10 and 11 are then skipped.
// 10. Otherwise EngineRun::linkWrite (wiring/packet_loops.cc) stages each packet; at the end of
//     the engine thread's turn EngineRun::fromStackLoop moves the staged packets into the queue
//     from the stack (waiting at most 300 ms for room, else "out_dropped").
// 11. The tunnel's pump from the stack takes them as a framed block (Engine::ReadFromStackBatch
//     below, or PacketTasks::ReadFromStackBatch; engine/stack_queues.cc frames them) and writes
//     each packet to the TUN device (tunnel/session/pumps.cc, Device::Write).
//
// This file holds the engine itself: what it owns across runs, and Start and Stop, which make
// and end one run (wiring/engine_run.h).
#include "vlessmini/wiring/engine.h"

#include <algorithm>
#include <ctime>
#include <future>

#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>

#include "base/format.h"
#include "base/ip_literal.h"
#include "vlessmini/proxy/server_params.h"
#include "vlessmini/wiring/engine_run.h"

namespace vlessmini {

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)) {}

Engine::~Engine() { Stop(); }

base::Status Engine::Start(const session::Params& p,
                               const std::vector<std::string>& serverIPs) {
  std::lock_guard lock(runMu_);
  if (run_) {
    run_->stop();
    run_.reset();
  }

  auto parsed =
      parseServerParams(p.host, p.port, p.uuid, p.publicKey, p.shortID, p.serverName);
  if (!parsed.ok()) return parsed.error();
  const VlessConfig& cfg = parsed.value();

  // Every dial of this engine uses these addresses: the caller's pinned ones, or resolved once,
  // now, while the machine's routes are still its own.
  base::Result<std::vector<asio::ip::address_v4>> addrs = std::vector<asio::ip::address_v4>{};
  if (!serverIPs.empty()) {
    for (const auto& ip : serverIPs) {
      asio::error_code ec;
      auto a = asio::ip::make_address_v4(ip, ec);
      if (ec) return base::Error(base::cat("invalid server address ", base::quote(ip)));
      addrs->push_back(a);
    }
  } else {
    addrs = settings_.resolve(p.host);
    if (!addrs.ok()) {
      return base::Error::WrapText(base::cat("resolve server ", p.host), addrs.error());
    }
    if (addrs->empty()) return base::Error(base::cat("resolve server ", p.host, ": no IPv4 address"));
  }

  std::shared_ptr<const bypass::RuleSet> rules;
  if (!p.bypass.empty()) {
    auto built = bypass::RuleSet::Build(p.bypass);
    if (!built.ok()) return built.error();
    rules = std::move(built.value());
  }
  bypass_.store(std::move(rules));
  networkResolvers_.store(nullptr);
  directGate_.store(nullptr);

  activeConfig_ = cfg;
  dnsCache_.setTrustedServers({});
  applyMemoryBudget();
  counters_.startedAt.store(static_cast<int64_t>(std::time(nullptr)));
  counters_.reset();
  // A new session: its server is reachable until dials say otherwise, and its sockets are
  // bound only once the tunnel names the physical interface.
  dial_->startSession();

  DialerSetup setup;
  setup.config = cfg;
  setup.serverAddresses = std::move(addrs.value());
  setup.record = dial_;
  auto e = EngineRun::create(
      RunShared{settings_, counters_, dnsCache_, adBlock_, bypass_, networkResolvers_, directGate_},
      std::move(setup), linkMTU_);
  if (!e.ok()) return e.error();
  run_ = std::move(e.value());
  return base::ok();
}

void Engine::SetMTU(int mtu) {
  std::lock_guard lock(runMu_);
  linkMTU_ = static_cast<size_t>(std::clamp(mtu, 576, 65535));
}

void Engine::SetAdBlock(bool on) { adBlock_.store(on); }

base::Status Engine::SetBypass(const session::Bypass& rules) {
  std::shared_ptr<const bypass::RuleSet> next;
  if (!rules.empty()) {
    auto built = bypass::RuleSet::Build(rules);
    if (!built.ok()) return built.error();
    next = std::move(built.value());
  }
  bypass_.store(std::move(next));
  return base::ok();
}

void Engine::SetNetworkResolvers(const std::vector<std::string>& servers) {
  auto kept = std::make_shared<std::vector<std::string>>();
  for (const auto& s : servers) {
    if (base::isIPv4(s)) kept->push_back(s);
  }
  networkResolvers_.store(std::move(kept));
}

void Engine::SetDirectGate(std::shared_ptr<session::DirectGate> gate) {
  using Slot = const std::shared_ptr<session::DirectGate>;
  directGate_.store(gate ? std::make_shared<Slot>(std::move(gate)) : nullptr);
}

std::shared_ptr<const bypass::RuleSet> Engine::bypassRules() const { return bypass_.load(); }

void Engine::SetDNSServers(const std::vector<std::string>& servers) {
  dnsCache_.setTrustedServers(servers);
}

void Engine::SetPhysicalInterface(const std::string& ifname) { dial_->setServerInterface(ifname); }

bool Engine::ServerUnreachable() { return dial_->reach().unreachable(); }

bool Engine::ServerRecovering() { return dial_->reach().recovering(); }

void Engine::Woke() {
  // Before the status answer is next read: the server's record says "recovering" from now on.
  dial_->reach().noteWake();
  dnsCache_.dropExpired();
  if (auto e = current()) e->woke();
}

void Engine::Stop() {
  std::lock_guard lock(runMu_);
  if (run_) {
    run_->stop();
    run_.reset();
  }
}

bool Engine::IsRunning() {
  std::lock_guard lock(runMu_);
  return run_ != nullptr;
}

std::shared_ptr<EngineRun> Engine::current() {
  std::lock_guard lock(runMu_);
  return run_;
}

VlessConfig Engine::activeConfig() {
  std::lock_guard lock(runMu_);
  return activeConfig_;
}

base::Status Engine::WriteToStack(std::span<const uint8_t> packet) {
  auto e = current();
  if (!e) return base::Error("not running");
  base::Bytes copy(packet.begin(), packet.end());
  auto st = enqueuePacket(e->queues().toStack, std::move(copy), settings_.enqueueWait);
  if (!st.ok() && st.error().Is(errQueueFull())) {
    counters_.in_dropped++;
    return base::ok();
  }
  return st;
}

void Engine::ReadFromStackBatch(std::vector<uint8_t>& block) {
  auto e = current();
  if (!e) {
    block.clear();
    return;
  }
  readFramedBatch(e->queues().fromStack, settings_.batchWait, block);
}

std::string Engine::Stats() {
  auto e = current();
  EngineFigures f;
  f.running = e != nullptr;
  if (e) {
    f.in_queue = static_cast<int64_t>(e->queues().toStack.size());
    f.out_queue = static_cast<int64_t>(e->queues().fromStack.size());
  }
  return formatStats(counters_, dial_->figures(), f);
}

std::shared_ptr<session::EngineLoop> Engine::Loop() {
  auto e = current();
  if (!e) return nullptr;
  return std::make_shared<PacketTasks>(std::move(e));
}

bool Engine::runOnEngineThread(const std::function<void()>& fn) {
  auto e = current();
  if (!e) return false;
  std::promise<void> ran;
  auto f = ran.get_future();
  asio::post(e->io(), [&] {
    fn();
    ran.set_value();
  });
  f.wait();
  return true;
}

}  // namespace vlessmini
