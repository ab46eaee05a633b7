#include "vlessmini/proxy/gated_dialer.h"

#include <optional>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"

namespace vlessmini {

GatedDialer::GatedDialer(asio::any_io_executor ex, std::unique_ptr<FlowDialer> inner,
                         const DirectGateSlot* gate, std::chrono::milliseconds wait)
    : mailbox_(std::make_shared<Mailbox>()), inner_(std::move(inner)), gate_(gate), wait_(wait) {
  mailbox_->ex = std::move(ex);
}

GatedDialer::~GatedDialer() {
  std::lock_guard lock(mailbox_->mu);
  mailbox_->open = false;
}

asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> GatedDialer::Dial(
    EngineContext& ctx, uint8_t command, const Destination& dest) {
  std::shared_ptr<const std::shared_ptr<session::DirectGate>> slot =
      gate_ != nullptr ? gate_->load() : nullptr;
  if (slot && *slot) {
    std::error_code ec;
    const auto addr = asio::ip::make_address_v4(dest.host, ec);
    if (ec) co_return base::Error(base::cat("dial ", dest.host, ": not an IPv4 address"));
    base::Status st = co_await open(ctx, **slot, addr.to_uint(), dest.port);
    if (!st.ok()) {
      co_return base::Error::Wrap(base::cat("dial ", dest.host, ":", dest.port, ": kill switch"),
                                  st.error());
    }
  }
  co_return co_await inner_->Dial(ctx, command, dest);
}

asio::awaitable<base::Status> GatedDialer::open(EngineContext& ctx, session::DirectGate& gate,
                                                uint32_t address, uint16_t port) {
  // The answer and the timer that bounds the wait for it. The answer's callback may outlive
  // this wait and the engine thread (the gate keeps it until its tool has run), so it holds
  // them weakly: the timer must go with the thread it belongs to.
  struct Wait {
    explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<base::Status> answer;
  };
  auto w = std::make_shared<Wait>(mailbox_->ex);
  w->timer.expires_after(wait_);
  gate.Open(address, port, [weak = std::weak_ptr<Wait>(w), box = mailbox_](base::Status st) {
    std::lock_guard lock(box->mu);
    if (!box->open) return;
    asio::post(box->ex, [weak, st = std::move(st)]() mutable {
      auto w = weak.lock();
      if (!w) return;
      if (!w->answer) w->answer = std::move(st);
      w->timer.cancel();
    });
  });
  auto reg = ctx.onCancel([w] { w->timer.cancel(); });
  // The answer is posted to this thread, so it lands while the timer is waited on.
  while (!w->answer && !ctx.cancelled()) {
    std::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;  // the wait's bound
  }
  if (w->answer) co_return std::move(*w->answer);
  if (ctx.cancelled()) co_return base::Error("context canceled");
  co_return base::Error(
      base::cat("the way out was not opened within ", base::formatDuration(wait_)));
}

}  // namespace vlessmini
