// The listeners and UDP ports the stack opens on demand: one listening pcb per TCP destination
// port and one UDP pcb per UDP destination port, each serving every address. When lwIP has no pcb
// left the least recently used idle one is evicted; the sweep closes those unused for
// kIdlePortLife. A listener with handshakes in progress, or a UDP port with flows, is never closed.

// StackCore's header first: Asio's headers must come before lwIP's, whose byte-order macros
// would otherwise rename the C library's functions that Asio declares.
#include "netstack/stack_core.h"

#include <unordered_set>

#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace netstack {

void StackCore::ensureListener(uint16_t port) {
  if (port == 0) return;
  auto it = listeners_.find(port);
  if (it != listeners_.end()) {
    it->second.lastUsed = Clock::now();
    return;
  }
  tcp_pcb* l = newListener(port);
  if (l == nullptr && evictOneListener()) l = newListener(port);
  if (l == nullptr) return;  // the SYN is answered with a reset; the app retries or fails
  listeners_[port] = Listener{l, Clock::now()};
}

tcp_pcb* StackCore::newListener(uint16_t port) {
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return nullptr;
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_abort(pcb);
    return nullptr;
  }
  err_t err = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (l == nullptr) {
    tcp_abort(pcb);
    return nullptr;
  }
  tcp_arg(l, this);
  tcp_accept(l, &StackCore::onAccept);
  return l;
}

void StackCore::ensureUdpPort(uint16_t port) {
  if (port == 0) return;
  auto it = udpPorts_.find(port);
  if (it != udpPorts_.end()) {
    it->second->lastUsed = Clock::now();
    return;
  }
  udp_pcb* pcb = newUdpPcb(port);
  if (pcb == nullptr && evictOneUdpPort()) pcb = newUdpPcb(port);
  if (pcb == nullptr) return;
  auto u = std::make_unique<UdpPort>();
  u->pcb = pcb;
  u->port = port;
  u->lastUsed = Clock::now();
  udp_recv(pcb, &StackCore::onUdpRecv, u.get());
  udpPorts_[port] = std::move(u);
}

udp_pcb* StackCore::newUdpPcb(uint16_t port) {
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return nullptr;
  ip_set_option(pcb, SOF_REUSEADDR);
  if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(pcb);
    return nullptr;
  }
  return pcb;
}

namespace {
// Listeners that still have handshakes in progress: closing one would abort them.
std::unordered_set<const tcp_pcb_listen*> listenersInUse() {
  std::unordered_set<const tcp_pcb_listen*> out;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->state == SYN_RCVD && p->listener != nullptr) out.insert(p->listener);
  }
  return out;
}
}  // namespace

bool StackCore::evictOneListener() {
  auto busy = listenersInUse();
  auto victim = listeners_.end();
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (busy.count(reinterpret_cast<const tcp_pcb_listen*>(it->second.pcb))) continue;
    if (victim == listeners_.end() || it->second.lastUsed < victim->second.lastUsed) victim = it;
  }
  if (victim == listeners_.end()) return false;
  tcp_close(victim->second.pcb);
  listeners_.erase(victim);
  return true;
}

bool StackCore::evictOneUdpPort() {
  auto victim = udpPorts_.end();
  for (auto it = udpPorts_.begin(); it != udpPorts_.end(); ++it) {
    if (it->second->flows != 0) continue;
    if (victim == udpPorts_.end() || it->second->lastUsed < victim->second->lastUsed) victim = it;
  }
  if (victim == udpPorts_.end()) return false;
  udp_remove(victim->second->pcb);
  udpPorts_.erase(victim);
  return true;
}

void StackCore::sweep() {
  const auto cutoff = Clock::now() - kIdlePortLife;
  auto busy = listenersInUse();
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.lastUsed < cutoff &&
        !busy.count(reinterpret_cast<const tcp_pcb_listen*>(it->second.pcb))) {
      tcp_close(it->second.pcb);
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = udpPorts_.begin(); it != udpPorts_.end();) {
    if (it->second->flows == 0 && it->second->lastUsed < cutoff) {
      udp_remove(it->second->pcb);
      it = udpPorts_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace netstack
