// lwIP's timeouts on the engine's executor: one timer, armed for lwIP's next timeout (at most a
// second ahead) and re-armed sooner when a call schedules an earlier one; each tick also runs the
// port table's sweep when it is due.

// StackCore's header first: it brings Asio's headers in before lwIP's (see port_table.cc).
#include "netstack/stack_core.h"

#include "lwip/timeouts.h"

namespace netstack {

void StackCore::kickTimers() {
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  if (timerArmed_ && Clock::now() + std::chrono::milliseconds(sleep) >= timerWhen_) return;
  armTimer();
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
