// The hooks lwIP calls into the stack's own code (see lwipopts.h). They run on the engine thread
// inside lwIP's input and output paths.
#ifndef QV_NETSTACK_HOOKS_H
#define QV_NETSTACK_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;

// Each returns nonzero when it consumed (freed) the packet.
int netstack_ip4_input_hook(struct pbuf* p, struct netif* inp);
int netstack_ip6_input_hook(struct pbuf* p, struct netif* inp);

#include "lwip/ip_addr.h"
u32_t netstack_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                       u16_t remote_port);

struct tcp_pcb;
// Notes the segment size of the connection whose segment lwIP sends next (pcb may be null for a
// reset); gives `opts` back unchanged.
u32_t* netstack_tcp_out_opts(const struct tcp_pcb* pcb, u32_t* opts);

#ifdef __cplusplus
}
#endif

#endif  // QV_NETSTACK_HOOKS_H
