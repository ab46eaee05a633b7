// lwIP build options for the engine's userspace stack. The stack runs on one thread (the engine
// thread) without an OS layer, terminates TCP and UDP for every destination it is handed, and keeps
// per-connection buffers small so a few hundred relayed flows fit in a small helper.
#ifndef QV_NETSTACK_LWIPOPTS_H
#define QV_NETSTACK_LWIPOPTS_H

// No OS layer: one thread owns all lwIP state and drives the timers itself.
#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

// Memory: lwIP's own heap comes from malloc so the helper's footprint follows its load; the
// fixed-size pools below give hard upper bounds on the number of pcbs and queued segments.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
#define MEMP_OVERFLOW_CHECK 0
#define MEMP_SANITY_CHECK 0

// Limits. The engine relays at most 240 TCP flows at once, and connections waiting up to 2.5 s for
// a slot, closing ones and TIME_WAIT ones share the same pool; lwIP recycles TIME_WAIT pcbs first
// when the pool runs out. One listener and one UDP pcb exist per destination port in use (the
// stack reclaims idle ones, and takes a port without flows when the pool runs out), so those pools
// bound the number of distinct ports at once, not flows. The engine relays at most 256 UDP flows
// plus DNS on port 53: twice that many UDP pcbs always leave room for the next flow's port, so the
// engine, not the pool, decides which flows are refused.
#define MEMP_NUM_TCP_PCB 640
#define MEMP_NUM_TCP_PCB_LISTEN 128
#define MEMP_NUM_UDP_PCB 512
#define MEMP_NUM_RAW_PCB 0
#define MEMP_NUM_TCP_SEG 8192
#define MEMP_NUM_PBUF 256
#define MEMP_NUM_REASSDATA 16
// A 64 KiB datagram over a 1500-byte link arrives as 45 fragments.
#define IP_REASS_MAX_PBUFS 96
#define MEMP_NUM_FRAG_PBUF 64
// Inbound packets are copied into heap pbufs, never pool ones, so the pool stays tiny and lwIP's
// check that the pool could hold a whole window does not apply.
#define PBUF_POOL_SIZE 4
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define MEMP_NUM_NETBUF 0
#define MEMP_NUM_NETCONN 0
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 2)

// Protocols: IPv4 and IPv6 with TCP, UDP and the ICMP each needs; nothing that needs a link layer.
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_SINGLE_NETIF 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
// On 64-bit hosts lwIP's reassembly bookkeeping does not fit in the fragment header it reuses.
#define IPV6_FRAG_COPYHEADER 1
#define IP_DEFAULT_TTL 64
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0
// Several pcbs are bound to the same port on different addresses only through our own hooks, but
// reuse keeps lwIP from refusing a re-created listener while old connections of the port linger.
#define SO_REUSE 1

// TCP tuning. MSS for a 1500-byte link: 1500 - 40 (IPv4 + TCP) keeps IPv4 segments whole; IPv6
// segments are sized down by lwIP from the peer's MSS option and the netif MTU. This is also the
// largest MSS the stack offers and accepts; on a link with segmentation offload the stack raises
// each IPv4 connection's sending MSS to a multiple of it after the handshake (stack.h).
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
// The largest receive window a connection may grow to (the receive range's maximum); the stack
// keeps each connection's actual window between the range's bounds itself, so a connection only
// holds this much while it is fast.
#define TCP_WND (256 * 1024)
// 2^3 lets the largest window (262144 bytes) be expressed in the 16-bit header field.
#define TCP_RCV_SCALE 3
// Window updates are the stack's to send (coalesced, at most one per connection and loop turn, at
// a threshold below the connection's current window): lwIP's own immediate update on every
// tcp_recved() is never due.
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND + 1)
// The largest send buffer of a connection (the send range's maximum). Wider than 16 bits: read it
// as pcb->snd_buf, never through tcp_sndbuf(), which clamps it to 0xffff.
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + (TCP_MSS - 1)) / TCP_MSS)
#define TCP_SNDLOWAT LWIP_MIN(LWIP_MAX(((TCP_SND_BUF) / 2), (2 * TCP_MSS) + 1), (TCP_SND_BUF)-1)
#define TCP_SNDQUEUELOWAT LWIP_MAX(((TCP_SND_QUEUELEN) / 2), 5)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 64
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_TCP_KEEPALIVE 1
#define TCP_OVERSIZE TCP_MSS
#define TCP_MAXRTX 8
#define TCP_SYNMAXRTX 4
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
// One word per connection: the segment size (the app's MSS) of a connection that sends large
// segments for the link to cut, kept with the pcb for as long as lwIP sends on it.
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1

// Checksums: the link carries packets from the operating system's own stack, which fills them in;
// checking them keeps damaged packets out, and every reply must carry correct ones. A link with
// checksum offload finishes TCP checksums itself, so their generation is switched per netif
// (the stack leaves the pseudo-header's sum in the field then); without the copy-time sum, which
// would be computed for nothing there, lwIP sums a segment when it sends it.
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1
// Checks are switched per input too: a packet the host's stack vouched for (it checked it, or
// built it with the sum left partial for the receiver) skips the TCP and UDP checks.
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_CHECKSUM_ON_COPY 0

// Hooks: accept every destination, unpredictable initial sequence numbers, and the segment size
// of each TCP segment sent.
#define LWIP_HOOK_FILENAME "netstack_hooks.h"
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) netstack_ip4_input_hook((pbuf), (input_netif))
#define LWIP_HOOK_IP6_INPUT(pbuf, input_netif) netstack_ip6_input_hook((pbuf), (input_netif))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  netstack_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
// Called with the pcb right before each TCP segment goes to IP: tells the output which
// connection's segment size a large segment carries. Adds no options.
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) netstack_tcp_out_opts((pcb), (opts))

// No statistics or debug output in the product.
#define LWIP_STATS 0
#define LWIP_DEBUG 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_TX_SINGLE_PBUF 0

#endif  // QV_NETSTACK_LWIPOPTS_H
