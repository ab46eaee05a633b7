// Whether the VPN server can be reached, judged from the outcomes of the recent dials to it.
// Process-wide, like the dial counters: every dial of the running engine reports to it, the
// engine's start clears the record, and the helper's status answer reads it from any thread.
//
// A dial counts as failed whatever stage failed (TCP connect, REALITY authentication, VLESS
// header); a dial the engine's stop cancelled counts as nothing. The server is unreachable once
// kServerUnreachableAfter dials in a row have failed, or once a TCP connect to it has gone
// unanswered for kServerSilentAfter with no dial succeeding since it began (a server that drops
// packets would otherwise take two whole connect limits to notice). The next dial that succeeds
// makes it reachable again. Without flows nothing is dialled, so the record keeps what the last
// dials said.
#pragma once

#include <chrono>
#include <cstdint>

namespace vlessmini {

// Failed dials in a row that make the server unreachable: one failure may be a passing hiccup.
inline constexpr uint64_t kServerUnreachableAfter = 2;
// How long a TCP connect to the server may go unanswered before the server counts as silent.
inline constexpr auto kServerSilentAfter = std::chrono::seconds(5);

void noteServerDial(bool ok);
bool serverUnreachable();
// Forgets every outcome: a new engine starts with a reachable server.
void resetServerReach();

// Marks one TCP connect to the server as under way for as long as it lives.
class PendingServerConnect {
 public:
  PendingServerConnect();
  ~PendingServerConnect();
  PendingServerConnect(const PendingServerConnect&) = delete;
  PendingServerConnect& operator=(const PendingServerConnect&) = delete;

 private:
  std::chrono::steady_clock::time_point began_;
};

}  // namespace vlessmini
