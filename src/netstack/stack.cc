// The stack's life: lwIP brought up once per process, the one netif every destination routes to,
// the packets in from the engine and out to the link, and the public Stack over it all. Where the
// parts live: addresses.cc (addresses and flow keys), header_peek.cc (the look at each packet
// before lwIP), flow_dispatch.cc (new connections and datagrams to the handler), port_table.cc
// (listeners and UDP ports, evicted and swept), timers.cc (lwIP's timeouts on the executor).
#include "netstack/stack.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <asio/post.hpp>

#include "base/format.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6.h"
#include "lwip/ip6_frag.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "netstack/stack_core.h"
#include "netstack/udp_conn.h"
#include "netstack_hooks.h"

namespace netstack {
namespace {

// Zeroed bytes after each inbound packet (see input). The TUN reader hands on offloaded segments
// whole only up to 64 KiB less this much.
constexpr size_t kTailSlack = 16;
// The largest packet a heap pbuf holds together with the tail slack.
constexpr size_t kMaxInput = 0xffff - kTailSlack;
// The checks left out for an input whose transport checksum is vouched for: TCP's and UDP's.
constexpr u16_t kTrustedSkips =
    static_cast<u16_t>(~(NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP));

// With segmentation offload: the netif's IPv4 MTU, so lwIP neither fragments a large segment nor
// shrinks the MSS to the link's; the largest TCP payload of one segment (44 segments of 1460,
// and 40 + 64240 bytes fit a 16-bit IP length with room to spare).
constexpr u16_t kOffloadMtu = 0xffff;
constexpr u16_t kLargestSegment = 64240;
// Packets held at most before the batch goes out without waiting for the end of the loop turn.
constexpr size_t kGatherBatch = 512;
constexpr uint8_t kProtoTcp = 6;
constexpr uint16_t kTcpChecksumAt = 16;

// lwIP's id for the one word each TCP pcb carries for us (lwipopts.h).
u8_t segmentArgId = 0;

uint16_t byteAt(const pbuf* p, size_t at) { return pbuf_get_at(p, static_cast<u16_t>(at)); }
uint16_t get16At(const pbuf* p, size_t at) {
  return static_cast<uint16_t>(byteAt(p, at) << 8 | byteAt(p, at + 1));
}
void put16At(pbuf* p, size_t at, uint16_t v) {
  pbuf_put_at(p, static_cast<u16_t>(at), static_cast<u8_t>(v >> 8));
  pbuf_put_at(p, static_cast<u16_t>(at + 1), static_cast<u8_t>(v));
}

// The one's-complement sum of the pseudo-header (addresses from `addrAt`, `addrBytes` of them,
// then the protocol and the transport length), folded, not inverted: what a partial checksum
// holds for the far end to finish.
uint16_t pseudoHeaderSum(const pbuf* p, size_t addrAt, size_t addrBytes, uint32_t length) {
  uint32_t sum = kProtoTcp + (length >> 16) + (length & 0xffff);
  for (size_t i = 0; i < addrBytes; i += 2) sum += get16At(p, addrAt + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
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

StackCore* StackCore::running_ = nullptr;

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
  std::call_once(once, [] {
    lwip_init();
    segmentArgId = tcp_ext_arg_alloc_id();
  });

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
  running_ = this;
  armTimer();
}

StackCore::~StackCore() {
  // Nothing more reaches the far end: the resets below go to the link's write, and the packets
  // still held are let go.
  dropGathered();
  setGatheredWrite(nullptr, false);
  outputs_.clear();
  running_ = nullptr;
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

err_t StackCore::output4(netif* n, pbuf* p, const ip4_addr_t* dst) {
  static_cast<StackCore*>(n->state)->emit(p, dst);
  return ERR_OK;
}

err_t StackCore::output6(netif* n, pbuf* p, const ip6_addr_t*) {
  static_cast<StackCore*>(n->state)->emit(p, nullptr);
  return ERR_OK;
}

void StackCore::emit(pbuf* p, const ip4_addr_t* dst4) {
  if (gathered_) {
    gather(p, dst4);
    return;
  }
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

// ---- gathered output and segmentation offload ----

void StackCore::setGatheredWrite(GatheredWrite write, bool segments) {
  if (gathered_) flushGathered();
  gathered_ = std::move(write);
  offload_ = segments && gathered_ != nullptr;
  // IPv6 keeps its own MTU (mtu6): only IPv4 connections send large segments.
  netif_.mtu = offload_ ? kOffloadMtu : static_cast<u16_t>(link_.mtu);
  if (offload_) {
    netif_.chksum_flags &= static_cast<u16_t>(~NETIF_CHECKSUM_GEN_TCP);
  } else {
    netif_.chksum_flags |= NETIF_CHECKSUM_GEN_TCP;
  }
}

void StackCore::useLargeSegments(tcp_pcb* pcb, TcpConn* c) {
  if (!offload_ || !IP_IS_V4(&pcb->remote_ip)) return;
  // lwIP took the app's MSS (at most TCP_MSS) against the large netif MTU; the segments the link
  // cuts must still fit the link.
  const u16_t linkMss = static_cast<u16_t>(link_.mtu - IP_HLEN - TCP_HLEN);
  const u16_t mss = std::min(pcb->mss, linkMss);
  if (mss == 0) return;
  c->segmentSize_ = mss;
  // lwIP reckons its congestion window, and its initial window right after this, in segments.
  pcb->mss = static_cast<u16_t>(kLargestSegment / mss * mss);
  tcp_ext_arg_set(pcb, segmentArgId, reinterpret_cast<void*>(static_cast<uintptr_t>(mss)));
}

uint16_t StackCore::segmentSizeOf(const tcp_pcb* pcb) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(tcp_ext_arg_get(pcb, segmentArgId)));
}

void StackCore::queueOutput(TcpConn* c) {
  if (c->outputQueued_) return;
  c->outputQueued_ = true;
  outputs_.push_back(c);
  postEndTurn();
}

void StackCore::postEndTurn() {
  if (endTurnPosted_) return;
  endTurnPosted_ = true;
  // Behind the handlers already queued: everything this turn writes goes out together.
  asio::post(ex_, [life = std::weak_ptr<int>(life_), this] {
    if (!life.expired()) endTurn();
  });
}

void StackCore::endTurn() {
  endTurnPosted_ = false;
  std::vector<TcpConn*> due;
  due.swap(outputs_);
  for (TcpConn* c : due) {
    c->outputQueued_ = false;
    if (c->pcb_ != nullptr) tcp_output(c->pcb_);
  }
  flushGathered();
  if (!due.empty()) kickTimers();
}

bool StackCore::prepareOffload4(pbuf* p, session::GatheredPacket& meta, const ip4_addr_t* dst4) {
  const uint16_t size = segmentSize_;
  segmentSize_ = 0;
  if (p->len < IP_HLEN) return true;
  const size_t ipHeader = static_cast<size_t>(byteAt(p, 0) & 0x0f) * 4;
  if (byteAt(p, 9) != kProtoTcp) {
    if (p->tot_len <= link_.mtu || dst4 == nullptr) return true;
    // Not a TCP segment the far end could cut: lwIP's own fragmentation, against the link's MTU.
    netif_.mtu = static_cast<u16_t>(link_.mtu);
    ip4_frag(p, &netif_, dst4);
    netif_.mtu = kOffloadMtu;
    return false;
  }
  if (p->tot_len < ipHeader + TCP_HLEN) return true;
  const size_t tcpHeader = static_cast<size_t>(byteAt(p, ipHeader + 12) >> 4) * 4;
  const uint8_t flags = static_cast<uint8_t>(byteAt(p, ipHeader + 13));
  const uint16_t linkMss = static_cast<uint16_t>(link_.mtu - IP_HLEN - TCP_HLEN);
  if ((flags & TCP_SYN) != 0) {
    // lwIP offers its MSS against the netif's large MTU: the app is offered the link's.
    for (size_t o = ipHeader + TCP_HLEN, end = ipHeader + tcpHeader; o < end && o < p->tot_len;) {
      const uint16_t kind = byteAt(p, o);
      if (kind == 0) break;
      if (kind == 1) {
        ++o;
        continue;
      }
      const uint16_t len = o + 1 < end ? byteAt(p, o + 1) : 0;
      if (len < 2) break;
      if (kind == 2 && len == 4 && o + 4 <= end && get16At(p, o + 2) > linkMss) put16At(p, o + 2, linkMss);
      o += len;
    }
  }
  put16At(p, ipHeader + kTcpChecksumAt, pseudoHeaderSum(p, 12, 8, p->tot_len - static_cast<uint32_t>(ipHeader)));
  meta.checksumStart = static_cast<uint16_t>(ipHeader);
  meta.checksumOffset = kTcpChecksumAt;
  if (p->tot_len > link_.mtu) {
    const size_t room = link_.mtu - ipHeader - tcpHeader;
    const size_t cut = size != 0 ? size : linkMss;
    meta.segmentSize = static_cast<uint16_t>(std::min(cut, room));
  }
  return true;
}

void StackCore::prepareOffload6(pbuf* p, session::GatheredPacket& meta) {
  // Only resets and refusals: IPv6 connections are never taken. lwIP generated no TCP checksum.
  constexpr size_t kIp6Header = 40;
  if (p->tot_len < kIp6Header + TCP_HLEN || byteAt(p, 6) != kProtoTcp) return;
  put16At(p, kIp6Header + kTcpChecksumAt,
          pseudoHeaderSum(p, 8, 32, p->tot_len - static_cast<uint32_t>(kIp6Header)));
  meta.checksumStart = static_cast<uint16_t>(kIp6Header);
  meta.checksumOffset = kTcpChecksumAt;
}

void StackCore::gather(pbuf* p, const ip4_addr_t* dst4) {
  session::GatheredPacket meta;
  if (offload_) {
    if (p->len == 0 || p->tot_len == 0) return;
    const unsigned version = byteAt(p, 0) >> 4;
    if (version == 4) {
      if (!prepareOffload4(p, meta, dst4)) return;
    } else if (version == 6) {
      prepareOffload6(p, meta);
    }
  }
  Held h;
  h.p = p;
  h.firstPiece = pieces_.size();
  for (pbuf* q = p; q != nullptr; q = q->next) {
    if (q->len > 0) pieces_.emplace_back(static_cast<const uint8_t*>(q->payload), q->len);
    if (q->len == q->tot_len) break;
  }
  h.pieceCount = pieces_.size() - h.firstPiece;
  h.meta = meta;
  pbuf_ref(p);
  held_.push_back(h);
  if (held_.size() >= kGatherBatch) {
    flushGathered();
  } else {
    postEndTurn();
  }
}

void StackCore::flushGathered() {
  if (held_.empty()) return;
  batch_.clear();
  for (Held& h : held_) {
    h.meta.pieces = std::span<const std::span<const uint8_t>>(pieces_.data() + h.firstPiece, h.pieceCount);
    batch_.push_back(h.meta);
  }
  if (gathered_) gathered_(batch_);
  dropGathered();
}

void StackCore::dropGathered() {
  for (Held& h : held_) pbuf_free(h.p);
  held_.clear();
  pieces_.clear();
  batch_.clear();
}

void StackCore::input(std::span<const uint8_t> packet, bool checksumTrusted) {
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
  // lwIP checks transport checksums per netif; for a packet whose sum the system vouched for, the
  // check is off for this one input (lwIP is done with the packet's checksum when input returns).
  // A fragment's mark says nothing of the datagram it completes: fragments are always checked.
  if (checksumTrusted) {
    const bool whole = version == 4 ? ((packet[6] << 8 | packet[7]) & 0x3fff) == 0
                                    : packet[6] == IP_PROTO_TCP || packet[6] == IP_PROTO_UDP;
    checksumTrusted = whole;
  }
  const u16_t checks = netif_.chksum_flags;
  if (checksumTrusted) {
    NETIF_SET_CHECKSUM_CTRL(&netif_, checks & kTrustedSkips);
  }
  if (version == 4) {
    ip4_input(p, &netif_);
  } else {
    ip6_input(p, &netif_);
  }
  if (checksumTrusted) {
    NETIF_SET_CHECKSUM_CTRL(&netif_, checks);
  }
  kickTimers();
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
  if (StackCore::running() != nullptr) return base::Error("netstack: a stack is already running");
  if (!handler) return base::Error("netstack: no flow handler");
  auto core = std::make_unique<StackCore>(std::move(executor), std::move(link), std::move(handler),
                                          options);
  core->start();
  return std::unique_ptr<Stack>(new Stack(std::move(core)));
}

void Stack::Input(std::span<const uint8_t> packet, bool checksumTrusted) {
  core_->input(packet, checksumTrusted);
}
void Stack::FillChecksum(std::span<uint8_t> packet) {
  const size_t n = packet.size();
  if (n < 20 || n > kMaxInput) return;
  uint8_t* b = packet.data();
  const unsigned version = b[0] >> 4;
  size_t header = 0;
  uint8_t proto = 0;
  if (version == 4) {
    header = static_cast<size_t>(b[0] & 0x0f) * 4;
    const size_t total = (size_t{b[2]} << 8) | b[3];
    const bool fragment = (((b[6] << 8) | b[7]) & 0x3fff) != 0;
    if (header < 20 || total != n || fragment) return;
    proto = b[9];
  } else if (version == 6) {
    if (n < 40 || ((size_t{b[4]} << 8) | b[5]) + 40 != n) return;
    header = 40;
    proto = b[6];
  } else {
    return;
  }
  const size_t field = proto == IP_PROTO_TCP ? 16 : proto == IP_PROTO_UDP ? 6 : 0;
  if (field == 0 || header + field + 2 > n) return;
  const u16_t length = static_cast<u16_t>(n - header);
  b[header + field] = b[header + field + 1] = 0;
  pbuf ref{};
  ref.payload = b + header;
  ref.len = ref.tot_len = length;
  ref.type_internal = static_cast<u8_t>(PBUF_REF);
  ref.ref = 1;
  u16_t sum;
  if (version == 4) {
    ip4_addr_t src, dst;
    std::memcpy(&src.addr, b + 12, 4);
    std::memcpy(&dst.addr, b + 16, 4);
    sum = inet_chksum_pseudo(&ref, proto, length, &src, &dst);
  } else {
    ip6_addr_t src{}, dst{};
    std::memcpy(src.addr, b + 8, 16);
    std::memcpy(dst.addr, b + 24, 16);
    sum = ip6_chksum_pseudo(&ref, proto, length, &src, &dst);
  }
  // A computed UDP sum of 0 goes out as its one's-complement twin: 0 means "no checksum".
  if (proto == IP_PROTO_UDP && sum == 0) sum = 0xffff;
  std::memcpy(b + header + field, &sum, 2);
}

void Stack::SetGatheredWrite(GatheredWrite write, bool segments) {
  core_->setGatheredWrite(std::move(write), segments);
}
size_t Stack::TcpConnCount() const { return core_->tcpConnCount(); }
size_t Stack::UdpConnCount() const { return core_->udpConnCount(); }
size_t Stack::ListenerCount() const { return core_->listenerCount(); }
size_t Stack::UdpPortCount() const { return core_->udpPortCount(); }

}  // namespace netstack

// ---- hooks lwIP calls ----

extern "C" int netstack_ip4_input_hook(struct pbuf* p, struct netif*) {
  netstack::StackCore* core = netstack::StackCore::running();
  return core != nullptr && core->onInput(p) ? 1 : 0;
}

extern "C" int netstack_ip6_input_hook(struct pbuf* p, struct netif*) {
  netstack::StackCore* core = netstack::StackCore::running();
  return core != nullptr && core->onInput(p) ? 1 : 0;
}

extern "C" u32_t* netstack_tcp_out_opts(const struct tcp_pcb* pcb, u32_t* opts) {
  if (netstack::StackCore* core = netstack::StackCore::running()) {
    core->noteSegmentSize(pcb != nullptr ? netstack::StackCore::segmentSizeOf(pcb) : 0);
  }
  return opts;
}
