// The stack's inner state, shared by Stack, TcpConn and UdpConn. Everything here runs on the
// engine thread. Its parts are defined by what they do: stack.cc (life, netif, input and output),
// flow_dispatch.cc (SYNs, accepts, datagrams), port_table.cc (listeners and UDP ports),
// timers.cc (lwIP's timeouts).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "netstack/addresses.h"
#include "netstack/flow.h"
#include "netstack/header_peek.h"
#include "netstack/options.h"
#include "netstack/tcp_conn.h"

struct tcp_pcb;
struct udp_pcb;
struct pbuf;

namespace netstack {

class UdpConn;

// One UDP pcb bound to any address on one destination port; it serves every flow to that port.
struct UdpPort {
  udp_pcb* pcb = nullptr;
  uint16_t port = 0;
  size_t flows = 0;
  std::chrono::steady_clock::time_point lastUsed;
};

class StackCore {
 public:
  using Clock = std::chrono::steady_clock;
  // Idle listeners and UDP ports are reclaimed after this long without a new flow.
  static constexpr auto kIdlePortLife = std::chrono::seconds(60);
  static constexpr auto kSweepEvery = std::chrono::seconds(10);

  StackCore(asio::any_io_executor ex, Link link, std::shared_ptr<FlowHandler> handler,
            const Options& options);
  ~StackCore();

  void start();
  void input(std::span<const uint8_t> packet, bool checksumTrusted);

  // The one stack lwIP serves, or null; the input hooks have no other way to reach it.
  static StackCore* running() { return running_; }

  // Called from lwIP's IPv4 and IPv6 input hooks; true when the packet was consumed.
  bool onInput(pbuf* p);

  // Connections leaving the stack.
  void forgetTcp(TcpConn* c);
  void forgetUdp(UdpConn* c);
  // Sends one datagram of a flow to the app.
  bool sendUdp(UdpPort* port, const FlowId& id, std::span<const uint8_t> data);
  // Sends c's window update at the end of this loop turn (once, however many reads credited it).
  void queueWindowUpdate(TcpConn* c);
  // Re-arms the lwIP timer when a call may have scheduled an earlier timeout.
  void kickTimers();

  // Gathered output and segmentation offload (stack.cc; see Stack::SetGatheredWrite).
  void setGatheredWrite(GatheredWrite write, bool segments);
  bool offload() const { return offload_; }
  // A connection just accepted: with offload on, it sends large segments from now on.
  void useLargeSegments(tcp_pcb* pcb, TcpConn* c);
  // c's queued bytes leave at the end of this loop turn, together with those written after.
  void queueOutput(TcpConn* c);
  // The segment size of the segment lwIP is about to hand to IP (0: none).
  void noteSegmentSize(uint16_t size) { segmentSize_ = size; }
  static uint16_t segmentSizeOf(const tcp_pcb* pcb);

  const asio::any_io_executor& executor() const { return ex_; }

  size_t tcpConnCount() const { return tcpConns_.size(); }
  size_t udpConnCount() const { return udpFlows_.size(); }
  size_t listenerCount() const { return listeners_.size(); }
  size_t udpPortCount() const { return udpPorts_.size(); }

 private:
  struct Listener {
    tcp_pcb* pcb = nullptr;
    Clock::time_point lastUsed;
  };

  static err_t netifInit(netif* n);
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t* dst);
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t* dst);
  void emit(pbuf* p, const ip4_addr_t* dst4);
  // Gathered output: holds p until the end of the loop turn (lwIP leaves a segment it still holds
  // alone meanwhile), finishing what offload asks of it first.
  void gather(pbuf* p, const ip4_addr_t* dst4);
  bool prepareOffload4(pbuf* p, session::GatheredPacket& meta, const ip4_addr_t* dst4);
  void prepareOffload6(pbuf* p, session::GatheredPacket& meta);
  void endTurn();
  void postEndTurn();
  void flushGathered();
  void dropGathered();

  void dropPartialDatagrams();
  // A SYN of a connection the stack does not know: asks the handler and makes sure a listener
  // takes the port, or answers it with a reset. True when the packet was consumed.
  bool onSyn(pbuf* p, const HeaderPeek& syn);
  void ensureListener(uint16_t port);
  tcp_pcb* newListener(uint16_t port);
  void ensureUdpPort(uint16_t port);
  udp_pcb* newUdpPcb(uint16_t port);
  bool evictOneListener();
  bool evictOneUdpPort();
  void sweep();

  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err);
  static void onUdpRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);

  void armTimer();
  void onTimer();
  void flushWindowUpdates();

  asio::any_io_executor ex_;
  Link link_;
  std::shared_ptr<FlowHandler> handler_;
  TcpConn::Tuning tuning_;
  netif netif_{};
  bool netifAdded_ = false;
  std::vector<uint8_t> scratch_;

  std::unordered_map<uint16_t, Listener> listeners_;
  std::unordered_map<uint16_t, std::unique_ptr<UdpPort>> udpPorts_;
  std::unordered_map<FlowKey, UdpConn*, FlowKeyHash> udpFlows_;
  std::unordered_set<TcpConn*> tcpConns_;
  std::vector<TcpConn*> windowUpdates_;

  // Gathered output: the writer, whether the far end cuts segments and finishes checksums, the
  // packets held for the end of the loop turn with their pieces, and the connections whose
  // queued bytes go out then.
  struct Held {
    pbuf* p = nullptr;
    size_t firstPiece = 0, pieceCount = 0;
    session::GatheredPacket meta;
  };
  GatheredWrite gathered_;
  bool offload_ = false;
  uint16_t segmentSize_ = 0;
  bool endTurnPosted_ = false;
  std::vector<Held> held_;
  std::vector<std::span<const uint8_t>> pieces_;
  std::vector<session::GatheredPacket> batch_;
  std::vector<TcpConn*> outputs_;

  asio::steady_timer timer_;
  bool timerArmed_ = false;
  Clock::time_point timerWhen_;
  Clock::time_point nextSweep_;
  // Handlers posted to the executor hold a weak reference, so one that runs after the stack is
  // gone does nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  static StackCore* running_;
};

}  // namespace netstack
