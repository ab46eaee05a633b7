// Whether the VPN server can be reached, judged from the outcomes of the recent dials to it.
// Each engine keeps one in its dial record (dial_record.h): every dial of its runs reports to it,
// each Start clears it, and the helper's status answer reads it from any thread.
//
// A dial counts as failed whatever stage failed (TCP connect, REALITY authentication, VLESS
// header); a dial the engine's stop cancelled counts as nothing. The server is unreachable once
// kServerUnreachableAfter dials in a row have failed, or once a TCP connect to it has gone
// unanswered for kServerSilentAfter with no dial succeeding since it began (a server that drops
// packets would otherwise take two whole connect limits to notice). The next dial that succeeds
// makes it reachable again. Without flows nothing is dialled, so the record keeps what the last
// dials said.
//
// After the machine wakes from sleep (noteWake) nothing said before counts: the server is
// "recovering" until a dial succeeds, and no probe is made for it — the first flow's dial is the
// check. Ages are read from the sleep-counting clock, so a connect under way when the lid closed
// is not taken for one the server ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/sleep_clock.h"

namespace vlessmini {

// Failed dials in a row that make the server unreachable: one failure may be a passing hiccup.
inline constexpr uint64_t kServerUnreachableAfter = 2;
// How long a TCP connect to the server may go unanswered before the server counts as silent.
inline constexpr auto kServerSilentAfter = std::chrono::seconds(5);

class ServerReach {
 public:
  explicit ServerReach(base::SleepNow now = base::realSleepClock());
  ServerReach(const ServerReach&) = delete;
  ServerReach& operator=(const ServerReach&) = delete;

  void noteDial(bool ok);
  bool unreachable();
  // Since the last wake no dial has succeeded.
  bool recovering();
  // The machine woke: earlier outcomes and connects under way no longer say anything.
  void noteWake();
  // Forgets every outcome: a new engine starts with a reachable server.
  void reset();

  // Marks one TCP connect to the server as under way for as long as it lives.
  class Pending {
   public:
    explicit Pending(ServerReach& reach);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    ServerReach& reach_;
    base::SleepClock::time_point began_;
  };

 private:
  using Clock = base::SleepClock;

  base::SleepNow now_;
  std::mutex mu_;
  uint64_t failuresInARow_ = 0;
  Clock::time_point lastSuccess_{};
  Clock::time_point wokeAt_{};
  bool recovering_ = false;
  std::multiset<Clock::time_point> pending_;  // when each connect under way began
};

}  // namespace vlessmini
