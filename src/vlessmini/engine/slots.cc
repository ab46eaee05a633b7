#include "vlessmini/engine/slots.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vlessmini {

void Slots::release() {
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer->cancel();
    return;
  }
  ++free_;
}

asio::awaitable<Slots::Wait> Slots::acquire(asio::any_io_executor ex,
                                            std::chrono::nanoseconds limit, EngineContext& ctx) {
  if (ctx.cancelled()) co_return Wait::cancelled;
  if (tryAcquire()) co_return Wait::acquired;
  asio::steady_timer timer(ex, limit);
  Waiter w{&timer};
  auto it = waiters_.insert(waiters_.end(), &w);
  auto reg = ctx.onCancel([&timer] { timer.cancel(); });
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  reg.reset();
  if (w.granted) {
    // Granted as the context was cancelled: the flow will not run, so the slot goes back.
    if (ctx.cancelled()) {
      release();
      co_return Wait::cancelled;
    }
    co_return Wait::acquired;
  }
  waiters_.erase(it);
  co_return ctx.cancelled() ? Wait::cancelled : Wait::timedOut;
}

}  // namespace vlessmini
