#include "netstack/stack.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/task_failure.h"
#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6.h"
#include "lwip/ip6_frag.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/udp.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "netstack/stack_core.h"
#include "netstack/udp_conn.h"
#include "netstack_hooks.h"

namespace netstack {
namespace {

// The one stack lwIP serves; the input hooks have no other way to reach it.
StackCore* g_core = nullptr;

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kTailSlack = 16;
// The largest packet a heap pbuf holds together with the tail slack.
constexpr size_t kMaxInput = 0xffff - kTailSlack;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

ip_addr_t addr4At(const uint8_t* p) {
  ip_addr_t a;
  IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
  std::memcpy(&ip_2_ip4(&a)->addr, p, 4);
  return a;
}

ip_addr_t addr6At(const uint8_t* p) {
  ip_addr_t a;
  IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
  std::memcpy(ip_2_ip6(&a)->addr, p, 16);
#if LWIP_IPV6_SCOPES
  ip6_addr_clear_zone(ip_2_ip6(&a));
#endif
  return a;
}

base::Status checkRange(const char* what, const BufferRange& r, uint32_t compiled,
                        const char* compiledName) {
  if (r.min == 0 || r.min > r.def || r.def > r.max) {
    return base::Error(base::cat(what, ": invalid range ", r.min, " ", r.def, " ", r.max,
                                 " (want 0 < min <= default <= max)"));
  }
  if (r.max > compiled) {
    return base::Error(base::cat(what, ": maximum ", r.max, " exceeds ", compiledName, " (",
                                 compiled, ")"));
  }
  return base::ok();
}

}  // namespace

// ---- addresses and flow keys ----

asio::ip::address toAsio(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return asio::ip::address_v4(b);
}

ip_addr_t fromAsio(const asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
  } else {
    auto b = a.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  }
  return out;
}

FlowKey makeFlowKey(const ip_addr_t& remote, uint16_t remotePort, const ip_addr_t& local,
                    uint16_t localPort) {
  FlowKey k{};
  const bool v6 = IP_IS_V6_VAL(remote);
  k[0] = v6 ? 6 : 4;
  if (v6) {
    std::memcpy(&k[1], ip_2_ip6(&remote)->addr, 16);
    std::memcpy(&k[19], ip_2_ip6(&local)->addr, 16);
  } else {
    std::memcpy(&k[1], &ip_2_ip4(&remote)->addr, 4);
    std::memcpy(&k[19], &ip_2_ip4(&local)->addr, 4);
  }
  k[17] = static_cast<uint8_t>(remotePort >> 8);
  k[18] = static_cast<uint8_t>(remotePort);
  k[35] = static_cast<uint8_t>(localPort >> 8);
  k[36] = static_cast<uint8_t>(localPort);
  return k;
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : k) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

std::string FlowId::String() const {
  auto end = [](const asio::ip::address& a, uint16_t port) {
    return a.is_v6() ? base::cat("[", a.to_string(), "]:", port) : base::cat(a.to_string(), ":", port);
  };
  return end(remoteAddress, remotePort) + "->" + end(localAddress, localPort);
}

// ---- StackCore ----

StackCore::StackCore(asio::any_io_executor ex, Link link, std::shared_ptr<FlowHandler> handler,
                     const Options& options)
    : ex_(std::move(ex)), link_(std::move(link)), handler_(std::move(handler)), timer_(ex_) {
  tuning_.moderate = options.moderateReceiveBuffer;
  tuning_.rcvDef = options.receiveBuffer.def;
  tuning_.rcvMax = options.receiveBuffer.max;
  tuning_.sndDef = options.sendBuffer.def;
  tuning_.sndMax = options.sendBuffer.max;
  // At least IPv4's smallest datagram every host takes whole; no more than a 16-bit length.
  if (link_.mtu == 0) link_.mtu = 1500;
  link_.mtu = std::clamp<size_t>(link_.mtu, 576, 65535);
}

void StackCore::start() {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });

  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 10, 255, 255, 254);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  netif_add(&netif_, &addr, &mask, &gw, this, &StackCore::netifInit, ip_input);
  netifAdded_ = true;
  ip6_addr_t a6;
  IP6_ADDR(&a6, PP_HTONL(0xfd00u), 0, 0, PP_HTONL(1u));
  netif_ip6_addr_set(&netif_, 0, &a6);
  netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
  netif_set_default(&netif_);
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  scratch_.reserve(link_.mtu);
  nextSweep_ = Clock::now() + kSweepEvery;
  g_core = this;
  armTimer();
}

StackCore::~StackCore() {
  g_core = nullptr;
  // Connections first: each unregisters its callbacks and resets its pcb, and wakes its waiters.
  while (!tcpConns_.empty()) (*tcpConns_.begin())->detach(/*abort=*/true);
  while (!udpFlows_.empty()) udpFlows_.begin()->second->detach();
  for (auto& [port, l] : listeners_) tcp_close(l.pcb);
  listeners_.clear();
  for (auto& [port, u] : udpPorts_) udp_remove(u->pcb);
  udpPorts_.clear();
  // Handshakes in progress, connections closed by the relays but still finishing, TIME_WAIT:
  // none may outlive the netif they send through.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  if (netifAdded_) netif_remove(&netif_);
  dropPartialDatagrams();
  timer_.cancel();
}

void StackCore::dropPartialDatagrams() {
  // lwIP's reassembly queues are global and only age while a stack's timer runs, so fragments
  // still waiting here would stay held after this stack is gone and could be completed by the
  // next stack's packets. Aging them past their limit frees them; with the netif removed, the
  // "time exceeded" replies lwIP sends for them find no route and are dropped.
  for (int i = 0; i <= IP_REASS_MAXAGE; ++i) ip_reass_tmr();
  for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) ip6_reass_tmr();
}

err_t StackCore::netifInit(netif* n) {
  auto* self = static_cast<StackCore*>(n->state);
  n->name[0] = 'q';
  n->name[1] = 'v';
  n->mtu = static_cast<u16_t>(self->link_.mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = n->mtu;
#endif
  n->output = &StackCore::output4;
  n->output_ip6 = &StackCore::output6;
  n->flags = 0;  // no broadcast, no ARP: a point-to-point link without a link layer
  return ERR_OK;
}

err_t StackCore::output4(netif* n, pbuf* p, const ip4_addr_t*) {
  static_cast<StackCore*>(n->state)->emit(p);
  return ERR_OK;
}

err_t StackCore::output6(netif* n, pbuf* p, const ip6_addr_t*) {
  static_cast<StackCore*>(n->state)->emit(p);
  return ERR_OK;
}

void StackCore::emit(pbuf* p) {
  if (!link_.write) return;
  if (p->next == nullptr) {
    link_.write({static_cast<const uint8_t*>(p->payload), p->len});
    return;
  }
  // Segments built from several pbufs (headers in one, data in others) are joined once here.
  scratch_.resize(p->tot_len);
  pbuf_copy_partial(p, scratch_.data(), p->tot_len, 0);
  link_.write({scratch_.data(), scratch_.size()});
}

void StackCore::input(std::span<const uint8_t> packet) {
  // Not cut to the link's MTU: with segmentation offload the device hands over whole TCP segments
  // of up to 64 KiB, which lwIP takes like any other (the app's kernel sized them to our window).
  if (packet.empty() || packet.size() > kMaxInput) return;
  const size_t n = packet.size();
  const unsigned version = packet[0] >> 4;
  // lwIP reads the fixed header before checking the length, so short packets stop here.
  if (!((version == 4 && n >= 20) || (version == 6 && n >= 40))) return;
  // lwIP's TCP option parser reads an option's length byte before checking that it lies inside the
  // header, so a packet ending in a bare option kind makes it read one byte past the packet. A
  // zeroed tail beyond the packet keeps that read inside the buffer and makes the check fail.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n + kTailSlack), PBUF_RAM);
  if (p == nullptr) return;
  std::memcpy(p->payload, packet.data(), n);
  std::memset(static_cast<uint8_t*>(p->payload) + n, 0, kTailSlack);
  p->len = p->tot_len = static_cast<u16_t>(n);
  if (version == 4) {
    ip4_input(p, &netif_);
  } else {
    ip6_input(p, &netif_);
  }
  kickTimers();
}

bool StackCore::onIp4(pbuf* p) {
  const auto* h = static_cast<const uint8_t*>(p->payload);
  const size_t len = p->len;
  const size_t ihl = static_cast<size_t>(h[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > len) return false;  // lwIP drops it
  uint32_t dst;
  std::memcpy(&dst, h + 16, 4);
  ip4_addr_t d;
  d.addr = dst;
  if (ip4_addr_isany_val(d) || ip4_addr_isbroadcast_u32(dst, &netif_) ||
      ip4_addr_ismulticast(&d) || dst == PP_HTONL(0xffffffffu)) {
    pbuf_free(p);
    return true;
  }
  // Become the destination, so lwIP accepts the packet as its own and new pcbs take this address.
  ip4_addr_copy(*ip_2_ip4(&netif_.ip_addr), d);
  const bool firstFragment = (be16(h + 6) & 0x1fff) == 0;
  if (!firstFragment) return false;
  const uint8_t proto = h[9];
  if (proto == kProtoTcp && ihl + 14 <= len) {
    const uint8_t flags = h[ihl + 13];
    if ((flags & 0x02) && !(flags & 0x10)) {  // SYN, no ACK
      const size_t total = std::min<size_t>(be16(h + 2), len);
      return onSyn(p, addr4At(h + 16), addr4At(h + 12), h + ihl, total - ihl);
    }
  } else if (proto == kProtoUdp && ihl + 4 <= len) {
    ensureUdpPort(be16(h + ihl + 2));
  }
  return false;
}

bool StackCore::onIp6(pbuf* p) {
  const auto* h = static_cast<const uint8_t*>(p->payload);
  const size_t len = p->len;
  if (len < 40) return false;
  ip6_addr_t d;
  std::memcpy(d.addr, h + 24, 16);
#if LWIP_IPV6_SCOPES
  ip6_addr_clear_zone(&d);
#endif
  if (ip6_addr_ismulticast(&d) || ip6_addr_isany(&d)) {
    pbuf_free(p);
    return true;
  }
  ip6_addr_copy(*ip_2_ip6(&netif_.ip6_addr[0]), d);
  // Find the transport header behind the extension headers lwIP understands.
  uint8_t next = h[6];
  size_t off = 40;
  for (int i = 0; i < 8; ++i) {
    if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
      if (off + 2 > len) return false;
      const uint8_t nh = h[off];
      off += (static_cast<size_t>(h[off + 1]) + 1) * 8;
      next = nh;
    } else if (next == 44) {  // fragment: only the first one carries the ports
      if (off + 8 > len) return false;
      if ((be16(h + off + 2) & 0xfff8) != 0) return false;
      next = h[off];
      off += 8;
    } else {
      break;
    }
  }
  if (next == kProtoTcp && off + 14 <= len) {
    const uint8_t flags = h[off + 13];
    if ((flags & 0x02) && !(flags & 0x10)) {
      const size_t total = std::min<size_t>(40 + size_t{be16(h + 4)}, len);
      if (total < off + 14) return false;
      return onSyn(p, addr6At(h + 24), addr6At(h + 8), h + off, total - off);
    }
  } else if (next == kProtoUdp && off + 4 <= len) {
    ensureUdpPort(be16(h + off + 2));
  }
  return false;
}

bool StackCore::onSyn(pbuf* p, const ip_addr_t& local, const ip_addr_t& remote,
                      const uint8_t* tcp, size_t tcpLen) {
  const uint16_t remotePort = be16(tcp);
  const uint16_t localPort = be16(tcp + 2);
  FlowId id{toAsio(local), localPort, toAsio(remote), remotePort};
  if (handler_->AdmitTCP(id)) {
    ensureListener(localPort);
    return false;
  }
  // Refused before any handshake: a reset answers the SYN, as a closed port would, so the app
  // fails at once and may try another address.
  const size_t headerLen = static_cast<size_t>(tcp[12] >> 4) * 4;
  const size_t dataLen = tcpLen > headerLen ? tcpLen - headerLen : 0;
  const uint32_t ack = be32(tcp + 4) + 1 + static_cast<uint32_t>(dataLen);
  pbuf_free(p);
  tcp_rst(nullptr, 0, ack, &local, &remote, localPort, remotePort);
  return true;
}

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

err_t StackCore::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<StackCore*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_nagle_disable(pcb);
  FlowId id{toAsio(pcb->local_ip), pcb->local_port, toAsio(pcb->remote_ip), pcb->remote_port};
  std::shared_ptr<TcpConn> conn(new TcpConn(self, pcb, std::move(id), self->tuning_, self->ex_));
  self->tcpConns_.insert(conn.get());
  // The handler runs later on its own coroutine, never inside lwIP's input processing.
  asio::post(self->ex_, [ex = self->ex_, handler = self->handler_, conn]() mutable {
    asio::co_spawn(ex, handler->HandleTCP(conn),
                   base::LogFailure{base::cat("net: tcp flow ", conn->id().String())});
  });
  return ERR_OK;
}

void StackCore::onUdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* up = static_cast<UdpPort*>(arg);
  StackCore* self = g_core;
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
        pbuf_add_header_force(p, static_cast<size_t>(ip_current_header_tot_len()) + UDP_HLEN) == 0) {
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

void StackCore::kickTimers() {
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  if (timerArmed_ && Clock::now() + std::chrono::milliseconds(sleep) >= timerWhen_) return;
  armTimer();
}

void StackCore::armTimer() {
  u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE || sleep > 1000) sleep = 1000;
  timerWhen_ = Clock::now() + std::chrono::milliseconds(sleep);
  timerArmed_ = true;
  timer_.expires_at(timerWhen_);
  timer_.async_wait([life = std::weak_ptr<int>(life_), this](const std::error_code& ec) {
    if (ec || life.expired()) return;
    onTimer();
  });
}

void StackCore::onTimer() {
  timerArmed_ = false;
  sys_check_timeouts();
  if (Clock::now() >= nextSweep_) {
    nextSweep_ = Clock::now() + kSweepEvery;
    sweep();
  }
  armTimer();
}

// ---- Stack ----

Stack::Stack(std::unique_ptr<StackCore> core) : core_(std::move(core)) {}

Stack::~Stack() = default;

base::Result<std::unique_ptr<Stack>> Stack::Create(asio::any_io_executor executor, Link link,
                                                   std::shared_ptr<FlowHandler> handler,
                                                   const Options& options) {
  // The options in their fixed order; the first that the build cannot honour ends the creation.
  // Moderation is ours to do either way.
  if (!options.sack) {
    return base::Error("set TCP SACK: selective acknowledgement is compiled in and cannot be turned off");
  }
  if (auto st = checkRange("set TCP send buffer size range", options.sendBuffer, TCP_SND_BUF,
                           "TCP_SND_BUF");
      !st) {
    return st.error();
  }
  if (auto st = checkRange("set TCP receive buffer size range", options.receiveBuffer, TCP_WND,
                           "TCP_WND");
      !st) {
    return st.error();
  }
  if (g_core != nullptr) return base::Error("netstack: a stack is already running");
  if (!handler) return base::Error("netstack: no flow handler");
  auto core = std::make_unique<StackCore>(std::move(executor), std::move(link), std::move(handler),
                                          options);
  core->start();
  return std::unique_ptr<Stack>(new Stack(std::move(core)));
}

void Stack::Input(std::span<const uint8_t> packet) { core_->input(packet); }
size_t Stack::TcpConnCount() const { return core_->tcpConnCount(); }
size_t Stack::UdpConnCount() const { return core_->udpConnCount(); }
size_t Stack::ListenerCount() const { return core_->listenerCount(); }
size_t Stack::UdpPortCount() const { return core_->udpPortCount(); }

}  // namespace netstack

// ---- hooks lwIP calls ----

extern "C" int netstack_ip4_input_hook(struct pbuf* p, struct netif*) {
  return netstack::g_core != nullptr && netstack::g_core->onIp4(p) ? 1 : 0;
}

extern "C" int netstack_ip6_input_hook(struct pbuf* p, struct netif*) {
  return netstack::g_core != nullptr && netstack::g_core->onIp6(p) ? 1 : 0;
}
