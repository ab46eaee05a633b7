// The flow handler the engine gives its stack: the TCP relay, the UDP relay and the DNS
// interception. Runs on the engine thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "netstack/flow.h"
#include "vlessmini/engine/engine_context.h"
#include "vlessmini/engine/engine_settings.h"
#include "vlessmini/engine/memory.h"
#include "vlessmini/engine/slots.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

// The process-wide ad-blocking switch: false at process start, written by SetAdBlock.
std::atomic<bool>& adBlockEnabled();

class tcpHandler : public netstack::FlowHandler,
                   public std::enable_shared_from_this<tcpHandler> {
 public:
  tcpHandler(asio::any_io_executor ex, const EngineSettings& settings,
             std::unique_ptr<FlowDialer> dialer);

  asio::awaitable<void> HandleTCP(std::shared_ptr<netstack::TcpConn> conn) override;
  void HandleUDP(std::shared_ptr<netstack::UdpConn> conn) override;

  // Cancelled when the engine stops: every flow of this engine winds down.
  EngineContext ctx;
  Slots tcpSlots;
  Slots udpSlots;

  const asio::any_io_executor& executor() const { return ex_; }

  // Called when a burst of TCP and UDP flows has ended, from the end of the flow that ended it.
  std::function<void()> onBurstEnd;
  // Called when the last TCP or UDP flow in use has ended, from its end.
  std::function<void()> onIdle;

  size_t flowsInUse() const;

  // The DNS lookup of one query: the answer for the app, or none.
  asio::awaitable<std::optional<base::Bytes>> dnsLookup(const std::string& server,
                                                        base::ByteView query);
  // One query over a stream of its own to server:53, with the 2-byte length framing.
  asio::awaitable<base::Result<base::Bytes>> dnsOverTCP(const std::string& server,
                                                        base::ByteView query);

 private:
  asio::awaitable<void> tcpFlow(std::shared_ptr<netstack::TcpConn> conn, std::string host,
                                uint16_t port, SlotHold slot);
  void handleUDPRelay(std::shared_ptr<netstack::UdpConn> conn, std::string host, uint16_t port);
  asio::awaitable<void> udpFlow(std::shared_ptr<netstack::UdpConn> conn, std::string host,
                                uint16_t port, SlotHold slot);
  void handleDNS(std::shared_ptr<netstack::UdpConn> conn, std::string server);
  asio::awaitable<void> dnsFlow(std::shared_ptr<netstack::UdpConn> conn, std::string server);

  void flowStarted() { burst_.started(flowsInUse()); }
  void flowEnded() {
    const size_t inUse = flowsInUse();
    if (burst_.ended(inUse) && onBurstEnd) onBurstEnd();
    if (inUse == 0 && onIdle) onIdle();
  }

  asio::any_io_executor ex_;
  const EngineSettings settings_;
  BurstWatch burst_;
  std::unique_ptr<FlowDialer> dialer_;
  size_t dnsUpstream_ = 0;  // DNS exchanges with a server now in progress
};

// Starts a coroutine on the engine thread whose failure is logged rather than lost.
void spawnLogged(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what);

}  // namespace vlessmini
