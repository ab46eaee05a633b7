// Whether the VPN server can be reached, judged from the outcomes of the recent dials to it.
// Process-wide, like the dial counters: every dial of the running engine reports its outcome, the
// engine's start clears the record, and the helper's status answer reads it from any thread.
//
// A dial counts as failed whatever stage failed (TCP connect, REALITY authentication, VLESS
// header); a dial the engine's stop cancelled counts as nothing. The server is unreachable once
// kServerUnreachableAfter dials in a row have failed, and reachable again with the next dial that
// succeeds. Without flows nothing is dialled, so the record keeps what the last dials said.
#pragma once

#include <cstdint>

namespace vlessmini {

// Failed dials in a row that make the server unreachable: one failure may be a passing hiccup.
inline constexpr uint64_t kServerUnreachableAfter = 2;

void noteServerDial(bool ok);
bool serverUnreachable();
// Forgets every outcome: a new engine starts with a reachable server.
void resetServerReach();

}  // namespace vlessmini
