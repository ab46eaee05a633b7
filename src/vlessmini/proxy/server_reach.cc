#include "vlessmini/proxy/server_reach.h"

#include <algorithm>

namespace vlessmini {

ServerReach::ServerReach(base::SleepNow now) : now_(std::move(now)) {}

void ServerReach::noteDial(bool ok) {
  std::lock_guard lock(mu_);
  if (ok) {
    failuresInARow_ = 0;
    lastSuccess_ = now_();
    recovering_ = false;
  } else {
    ++failuresInARow_;
  }
}

bool ServerReach::unreachable() {
  std::lock_guard lock(mu_);
  if (failuresInARow_ >= kServerUnreachableAfter) return true;
  if (pending_.empty()) return false;
  // A connect begun before the wake has been waiting since the wake, not since the evening.
  const Clock::time_point oldest = std::max(*pending_.begin(), wokeAt_);
  return oldest > lastSuccess_ && now_() - oldest >= kServerSilentAfter;
}

bool ServerReach::recovering() {
  std::lock_guard lock(mu_);
  return recovering_;
}

void ServerReach::noteWake() {
  std::lock_guard lock(mu_);
  failuresInARow_ = 0;
  wokeAt_ = now_();
  recovering_ = true;
}

void ServerReach::reset() {
  std::lock_guard lock(mu_);
  failuresInARow_ = 0;
  lastSuccess_ = Clock::time_point{};
  wokeAt_ = Clock::time_point{};
  recovering_ = false;
}

ServerReach::Pending::Pending(ServerReach& reach) : reach_(reach) {
  std::lock_guard lock(reach_.mu_);
  began_ = reach_.now_();
  reach_.pending_.insert(began_);
}

ServerReach::Pending::~Pending() {
  std::lock_guard lock(reach_.mu_);
  if (auto it = reach_.pending_.find(began_); it != reach_.pending_.end())
    reach_.pending_.erase(it);
}

}  // namespace vlessmini
