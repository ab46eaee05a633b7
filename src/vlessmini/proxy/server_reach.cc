#include "vlessmini/proxy/server_reach.h"

#include <mutex>
#include <set>

namespace vlessmini {
namespace {

using Clock = std::chrono::steady_clock;

struct Reach {
  std::mutex mu;
  uint64_t failuresInARow = 0;
  Clock::time_point lastSuccess{};
  std::multiset<Clock::time_point> pending;  // when each connect under way began
};

Reach& reach() {
  static Reach r;
  return r;
}

}  // namespace

void noteServerDial(bool ok) {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  if (ok) {
    r.failuresInARow = 0;
    r.lastSuccess = Clock::now();
  } else {
    ++r.failuresInARow;
  }
}

bool serverUnreachable() {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  if (r.failuresInARow >= kServerUnreachableAfter) return true;
  if (r.pending.empty()) return false;
  const Clock::time_point oldest = *r.pending.begin();
  return oldest > r.lastSuccess && Clock::now() - oldest >= kServerSilentAfter;
}

void resetServerReach() {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  r.failuresInARow = 0;
  r.lastSuccess = Clock::time_point{};
}

PendingServerConnect::PendingServerConnect() : began_(Clock::now()) {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  r.pending.insert(began_);
}

PendingServerConnect::~PendingServerConnect() {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  if (auto it = r.pending.find(began_); it != r.pending.end()) r.pending.erase(it);
}

}  // namespace vlessmini
