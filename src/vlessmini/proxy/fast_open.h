// TCP Fast Open on the connection to the server: once the kernel holds a cookie from an earlier
// connection to that server, the SYN carries the first write (the ClientHello) and the handshake
// saves a round trip. Where the system or the server does not take part, the connect is an
// ordinary one and nothing is reported.
#pragma once

#include <asio/ip/tcp.hpp>

namespace vlessmini {

enum class FastOpen {
  off,       // not available here: connect as usual
  armed,     // connect as usual; the kernel sends the SYN with the first write when it can
  connected  // the socket is connected already; its SYN leaves with the first write
};

// For an open socket that is not connected yet, before the connect.
//   Linux: TCP_FASTOPEN_CONNECT; the connect then returns at once when a cookie is held.
//   macOS: connectx with CONNECT_RESUME_ON_READ_WRITE and CONNECT_DATA_IDEMPOTENT, which is the
//          connect itself.
FastOpen prepareFastOpen(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& to);

// True while the connection's SYN has had no answer: a connect that returned at once and has not
// reached the server yet.
bool connectUnanswered(int fd);

}  // namespace vlessmini
