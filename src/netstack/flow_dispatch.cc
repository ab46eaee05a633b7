// What the stack does with the packets that start something: a SYN is admitted (a listener then
// takes its port) or reset, each completed handshake becomes a TcpConn handed to the handler on a
// coroutine of its own, each new pair of app address and destination a UdpConn, and later
// datagrams of a pair go to its UdpConn. Engine thread only.

// StackCore's header first: it brings Asio's headers in before lwIP's (see port_table.cc).
#include "netstack/stack_core.h"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/format.h"
#include "base/task_failure.h"
#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/udp.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "netstack/addresses.h"
#include "netstack/header_peek.h"
#include "netstack/udp_conn.h"

namespace netstack {

bool StackCore::onInput(pbuf* p) {
  const HeaderPeek peek = peekHeader({static_cast<const uint8_t*>(p->payload), p->len});
  if (!peek.hasAddresses) return false;  // lwIP drops it
  if (peek.action == HeaderPeek::Action::kDrop) {
    pbuf_free(p);
    return true;
  }
  // Become the destination, so lwIP accepts the packet as its own and new pcbs take this address.
  const ip_addr_t local = lwipAddress(peek.version, peek.destination.data());
  if (peek.version == 4) {
    ip4_addr_copy(*ip_2_ip4(&netif_.ip_addr), *ip_2_ip4(&local));
  } else {
    ip6_addr_copy(*ip_2_ip6(&netif_.ip6_addr[0]), *ip_2_ip6(&local));
  }
  switch (peek.action) {
    case HeaderPeek::Action::kTcpSyn:
      return onSyn(p, peek);
    case HeaderPeek::Action::kUdp:
      ensureUdpPort(peek.destinationPort);
      return false;
    default:
      return false;
  }
}

bool StackCore::onSyn(pbuf* p, const HeaderPeek& syn) {
  const ip_addr_t local = lwipAddress(syn.version, syn.destination.data());
  const ip_addr_t remote = lwipAddress(syn.version, syn.source.data());
  FlowId id{toAsio(local), syn.destinationPort, toAsio(remote), syn.sourcePort};
  if (handler_->AdmitTCP(id)) {
    ensureListener(syn.destinationPort);
    return false;
  }
  // Refused before any handshake: a reset answers the SYN, as a closed port would, so the app
  // fails at once and may try another address.
  const uint32_t ack = syn.sequence + 1 + static_cast<uint32_t>(syn.synDataLength);
  pbuf_free(p);
  tcp_rst(nullptr, 0, ack, &local, &remote, syn.destinationPort, syn.sourcePort);
  return true;
}

err_t StackCore::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<StackCore*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_nagle_disable(pcb);
  FlowId id{toAsio(pcb->local_ip), pcb->local_port, toAsio(pcb->remote_ip), pcb->remote_port};
  std::shared_ptr<TcpConn> conn(new TcpConn(self, pcb, std::move(id), self->tuning_, self->ex_));
  self->tcpConns_.insert(conn.get());
  self->useLargeSegments(pcb, conn.get());
  // The handler runs later on its own coroutine, never inside lwIP's input processing.
  asio::post(self->ex_, [ex = self->ex_, handler = self->handler_, conn]() mutable {
    asio::co_spawn(ex, handler->HandleTCP(conn),
                   base::LogFailure{base::cat("net: tcp flow ", conn->id().String())});
  });
  return ERR_OK;
}

void StackCore::onUdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* up = static_cast<UdpPort*>(arg);
  StackCore* self = running();
  if (self == nullptr || p == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return;
  }
  const ip_addr_t* dst = ip_current_dest_addr();
  FlowKey key = makeFlowKey(*addr, port, *dst, up->port);
  auto it = self->udpFlows_.find(key);
  if (it != self->udpFlows_.end()) {
    it->second->deliver(p);
    return;
  }
  up->lastUsed = Clock::now();
  FlowId id{toAsio(*dst), up->port, toAsio(*addr), port};
  if (!self->handler_->AdmitUDP(id)) {
    // Refused: answered as a closed port would be. The headers are still in front of the
    // payload, where the reply quotes them from.
    if (!ip_addr_ismulticast(dst) &&
        pbuf_add_header_force(p, static_cast<size_t>(ip_current_header_tot_len()) + UDP_HLEN) ==
            0) {
      icmp_port_unreach(ip_current_is_v6(), p);
    }
    pbuf_free(p);
    return;
  }
  std::shared_ptr<UdpConn> conn(new UdpConn(self, up, std::move(id), self->ex_));
  self->udpFlows_[key] = conn.get();
  up->flows++;
  conn->deliver(p);
  self->handler_->HandleUDP(std::move(conn));
}

void StackCore::forgetUdp(UdpConn* c) {
  const FlowId& id = c->id();
  FlowKey key = makeFlowKey(fromAsio(id.remoteAddress), id.remotePort, fromAsio(id.localAddress),
                            id.localPort);
  auto it = udpFlows_.find(key);
  if (it != udpFlows_.end() && it->second == c) {
    udpFlows_.erase(it);
    c->port_->flows--;
    c->port_->lastUsed = Clock::now();
  }
}

bool StackCore::sendUdp(UdpPort* port, const FlowId& id, std::span<const uint8_t> data) {
  if (data.size() > 0xffff - 8) return false;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return false;
  if (!data.empty()) std::memcpy(p->payload, data.data(), data.size());
  ip_addr_t dst = fromAsio(id.remoteAddress);
  ip_addr_t src = fromAsio(id.localAddress);
  err_t err = udp_sendto_if_src(port->pcb, p, &dst, id.remotePort, &netif_, &src);
  pbuf_free(p);
  return err == ERR_OK;
}

}  // namespace netstack
