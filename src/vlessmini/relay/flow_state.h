// What the tasks of one relayed flow share: both connections, the time of the last byte moved,
// the once-only close of both ends and the finished signal that ends the idle watcher. A flow's
// idleness is read from the sleep-counting clock: one idle across a sleep is as idle as the sleep
// was long, and its server connection is as likely gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/sleep_clock.h"
#include "vlessmini/engine/engine_context.h"
#include "vlessmini/relay/flow_dialer.h"

namespace vlessmini {

template <class AppConn>
struct FlowState {
  using Clock = base::SleepClock;

  FlowState(std::shared_ptr<AppConn> a, const asio::any_io_executor& ex)
      : app(std::move(a)), watcherTimer(ex) {}

  std::shared_ptr<AppConn> app;
  std::unique_ptr<ProxyStream> server;
  std::atomic<int64_t> lastActivity{0};  // sleep-clock nanoseconds
  bool closed = false;
  bool finished = false;
  asio::steady_timer watcherTimer;

  void touch() { lastActivity.store(Clock::now().time_since_epoch().count()); }

  // The app connection first, then the server's; once.
  void closeBoth() {
    if (closed) return;
    closed = true;
    app->Close();
    if (server) server->Close();
  }

  void finish() {
    finished = true;
    watcherTimer.cancel();
  }
};

// Every `tick`: closes both ends when nothing moved for more than `idle`, or at once when the
// engine's context is cancelled; ends when the flow has finished.
template <class AppConn>
asio::awaitable<void> idleWatcher(std::shared_ptr<FlowState<AppConn>> f, EngineContext& ctx,
                                  std::shared_ptr<void> /*keeps ctx alive*/, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds tick) {
  auto reg = ctx.onCancel([f] { f->watcherTimer.cancel(); });
  for (;;) {
    if (f->finished) co_return;
    if (ctx.cancelled()) {
      f->closeBoth();
      co_return;
    }
    f->watcherTimer.expires_after(tick);
    std::error_code ec;
    co_await f->watcherTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (f->finished) co_return;
    if (ctx.cancelled()) {
      f->closeBoth();
      co_return;
    }
    const auto since = std::chrono::nanoseconds(
        FlowState<AppConn>::Clock::now().time_since_epoch().count() - f->lastActivity.load());
    if (since > idle) {
      f->closeBoth();
      co_return;
    }
  }
}

}  // namespace vlessmini
