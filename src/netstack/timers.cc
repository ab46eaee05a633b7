// lwIP's timeouts on the engine's executor: one timer, armed for lwIP's next timeout (at most a
// second ahead) and re-armed sooner when a call schedules an earlier one; each tick also runs the
// port table's sweep when it is due. Also what runs once at the end of a loop turn: the
// connections' coalesced window updates.

// StackCore's header first: it brings Asio's headers in before lwIP's (see port_table.cc).
#include "netstack/stack_core.h"

#include <algorithm>

#include <asio/post.hpp>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

namespace netstack {

void StackCore::kickTimers() {
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  if (timerArmed_ && Clock::now() + std::chrono::milliseconds(sleep) >= timerWhen_) return;
  armTimer();
}

void StackCore::forgetTcp(TcpConn* c) {
  tcpConns_.erase(c);
  if (c->outputQueued_) {
    c->outputQueued_ = false;
    outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), c), outputs_.end());
  }
  if (c->windowUpdateQueued_) {
    c->windowUpdateQueued_ = false;
    windowUpdates_.erase(std::remove(windowUpdates_.begin(), windowUpdates_.end(), c),
                         windowUpdates_.end());
  }
}

void StackCore::queueWindowUpdate(TcpConn* c) {
  // Posted behind the handlers already queued: the reads of this turn credit their bytes first.
  if (windowUpdates_.empty()) {
    asio::post(ex_, [life = std::weak_ptr<int>(life_), this] {
      if (!life.expired()) flushWindowUpdates();
    });
  }
  windowUpdates_.push_back(c);
}

void StackCore::flushWindowUpdates() {
  std::vector<TcpConn*> due;
  due.swap(windowUpdates_);
  for (TcpConn* c : due) {
    c->windowUpdateQueued_ = false;
    // A segment sent meanwhile (data, or lwIP's delayed acknowledgement) may have carried it.
    if (!c->windowUpdateDue()) continue;
    tcp_ack_now(c->pcb_);
    tcp_output(c->pcb_);
  }
  kickTimers();
}

void StackCore::armTimer() {
  u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE || sleep > 1000) sleep = 1000;
  timerWhen_ = Clock::now() + std::chrono::milliseconds(sleep);
  timerArmed_ = true;
  timer_.expires_at(timerWhen_);
  timer_.async_wait([life = std::weak_ptr<int>(life_), this](const std::error_code& ec) {
    if (ec || life.expired()) return;
    onTimer();
  });
}

void StackCore::onTimer() {
  timerArmed_ = false;
  sys_check_timeouts();
  if (Clock::now() >= nextSweep_) {
    nextSweep_ = Clock::now() + kSweepEvery;
    sweep();
  }
  armTimer();
}

}  // namespace netstack
