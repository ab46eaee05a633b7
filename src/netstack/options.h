// The stack's tunable options, applied in the order of the fields after the stack's own defaults.
//
// lwIP fixes its buffer limits when it is compiled (lwipopts.h), so each option is checked against
// what the build can do and then sets the per-connection figures the stack itself enforces:
//  - moderateReceiveBuffer: each connection's receive window starts at receiveBuffer.def and grows
//    (doubling, up to receiveBuffer.max) when the app uses up the whole window and the reader has
//    run out of bytes since the window last ran out, i.e. the window and not the reader limits the
//    app. Off: the window
//    stays at receiveBuffer.def. The window is held below lwIP's TCP_WND by crediting consumed
//    bytes back to lwIP (tcp_recved) only up to the connection's current size.
//  - sack: lwIP's LWIP_TCP_SACK_OUT, compiled in; it cannot be switched off at run time, so only
//    "on" is accepted.
//  - sendBuffer: lwIP's TCP_SND_BUF is the largest any connection can queue (the range's max must
//    not exceed it). Writes stop at the connection's own limit, which starts at def and grows
//    towards max while the congestion and peer windows allow more bytes in flight than the limit.
//  - receiveBuffer: lwIP's TCP_WND is the largest window (the range's max must not exceed it);
//    def is each connection's starting window, min the smallest it may be configured to.
#pragma once

#include <cstdint>

namespace netstack {

struct BufferRange {
  uint32_t min = 0;
  uint32_t def = 0;
  uint32_t max = 0;
};

struct Options {
  bool moderateReceiveBuffer = true;
  bool sack = true;
  BufferRange sendBuffer{4096, 16384, 262144};
  // A fast upload's window grows to 256 KiB (the build's largest); a flow that is not fast keeps
  // its small starting window.
  BufferRange receiveBuffer{4096, 24576, 262144};
};

}  // namespace netstack
