#include "vlessmini/proxy/ready_streams.h"

#include <algorithm>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/task_failure.h"

namespace vlessmini {

namespace {

// close_notify and FIN, as a client ends a connection it has no use for; the socket never waits
// here (an idle connection has room to send), and whatever does not fit is dropped.
void closeCleanly(tls::Stream& s) {
  std::error_code ignored;
  if (s.connection().closeNotify()) {
    base::ByteView out = s.connection().output();
    s.socket().write_some(asio::buffer(out.data(), out.size()), ignored);
  }
  s.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  s.socket().close(ignored);
}

}  // namespace

bool settleIdleStream(tls::Stream& s) {
  if (!s.socket().is_open()) return false;
  // A few rounds cover a ticket or two; a server still talking to a connection that asked for
  // nothing is not one to send a request to.
  // Read until the socket is empty: only a read tells for sure that nothing (an end, a ticket)
  // came since the last look.
  for (int round = 0; round < 8; ++round) {
    uint8_t one = 0;
    auto got = s.connection().readApp(std::span<uint8_t>(&one, 1));
    if (!got || *got > 0) return false;
    std::span<uint8_t> room = s.connection().readBuffer();
    if (room.empty()) return false;
    std::error_code ec;
    const size_t n = s.socket().read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;  // its end included
    if (!s.connection().received(n)) return false;
  }
  return false;
}

ReadyClaim::ReadyClaim(const asio::any_io_executor& ex)
    : wake_(ex, asio::steady_timer::time_point::max()) {}

asio::awaitable<std::unique_ptr<tls::Stream>> ReadyClaim::wait() {
  if (!settled_) {
    // settle() ends the wait by cancelling the timer; a cancelled coroutine ends it the same way,
    // with nothing settled.
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(stream_);
}

void ReadyClaim::settle(std::unique_ptr<tls::Stream> stream) {
  stream_ = std::move(stream);
  settled_ = true;
  wake_.cancel();
}

ReadyStreams::ReadyStreams(std::shared_ptr<const UpstreamServer> server, asio::any_io_executor ex,
                           ReadyStreamOptions options, base::SleepNow now)
    : server_(std::move(server)),
      ex_(std::move(ex)),
      options_(options),
      now_(std::move(now)),
      freshFor_(options.freshFor),
      expiry_(ex_) {}

ReadyStreams::~ReadyStreams() { stop(); }

ReadyStreams::Taken ReadyStreams::take(EngineContext& ctx) {
  if (stopped_ || ctx.cancelled()) return {};
  if (!watching_) {
    watching_ = true;
    onStop_ = ctx.onCancel([this] { stop(); });
  }
  const auto now = now_();
  demand_.push_back(now);
  while (!demand_.empty() && now - demand_.front() > options_.demandWindow) demand_.pop_front();

  std::unique_ptr<tls::Stream> out;
  // The newest first: the one least likely to have been closed by the server.
  while (!out && !ready_.empty()) {
    Held h = std::move(ready_.back());
    ready_.pop_back();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - h.since);
    if (age >= freshFor_) {
      figures_.expired++;
      closeCleanly(*h.stream);
    } else if (!settleIdleStream(*h.stream)) {
      figures_.foundClosed++;
      freshFor_ = std::max(options_.shortestFresh, std::min(freshFor_, age / 2));
      closeCleanly(*h.stream);
    } else {
      figures_.used++;
      out = std::move(h.stream);
    }
  }
  std::shared_ptr<ReadyClaim> claim;
  if (!out && !paused_ && dialing_.size() > claims_.size()) {
    claim = std::make_shared<ReadyClaim>(ex_);
    claims_.push_back(claim);
  }
  topUp();
  armExpiry();
  return {std::move(out), std::move(claim)};
}

// Every waiting flow dials its own instead, the newest first.
void ReadyStreams::releaseClaims() {
  while (!claims_.empty()) {
    auto c = std::move(claims_.back());
    claims_.pop_back();
    c->settle(nullptr);
  }
}

void ReadyStreams::stop() {
  if (stopped_) return;
  stopped_ = true;
  onStop_.reset();
  expiry_.cancel();
  expiryAt_.reset();
  releaseClaims();
  for (auto& d : dialing_) d->emit(asio::cancellation_type::terminal);
  for (auto& h : ready_) {
    std::error_code ignored;
    h.stream->socket().close(ignored);
  }
  ready_.clear();
}

void ReadyStreams::wake() {
  if (stopped_) return;
  expiry_.cancel();
  expiryAt_.reset();
  while (!ready_.empty()) {
    figures_.expired++;
    closeCleanly(*ready_.front().stream);
    ready_.pop_front();
  }
  // The flows waiting for a dial ahead dial their own; those dials find out whether the server
  // is still there, and until one has, nothing is dialled ahead.
  releaseClaims();
  for (auto& d : dialing_) d->emit(asio::cancellation_type::terminal);
  dialing_.clear();
  demand_.clear();
  paused_ = true;
  wakes_++;
}

ReadyStreams::OwnDial::OwnDial(std::shared_ptr<ReadyStreams> pool) : pool_(std::move(pool)) {
  pool_->ownDials_++;
}

ReadyStreams::OwnDial::~OwnDial() {
  pool_->ownDials_--;
  if (ok_) pool_->paused_ = false;
  pool_->topUp();
}

void ReadyStreams::topUp() {
  if (paused_ || stopped_ || ownDials_ > 0) return;
  const size_t want = std::min(options_.most, demand_.size());
  // Claimed dials are the claiming flows' already; the rest is what a flow would find.
  while (ready_.size() + dialing_.size() - claims_.size() < want) {
    auto stop = std::make_shared<asio::cancellation_signal>();
    dialing_.push_back(stop);
    figures_.dialed++;
    auto self = shared_from_this();
    asio::co_spawn(ex_, dialAhead(stop),
                   asio::bind_cancellation_slot(
                       stop->slot(), [self, log = base::LogFailure{"engine: dial ahead"}](
                                         std::exception_ptr e) { log(e); }));
  }
}

asio::awaitable<void> ReadyStreams::dialAhead(std::shared_ptr<asio::cancellation_signal> stop) {
  auto self = shared_from_this();
  const uint64_t wakes = wakes_;
  auto made = co_await dialServerStream(server_, true);
  dialing_.remove(stop);
  if (made && wakes != wakes_) {
    // Begun before the machine slept: not a stream to trust, and the wake asked for none.
    closeCleanly(**made);
    co_return;
  }
  if (!made) {
    // Counted and recorded by the dial; the flows' own dials find out whether the server is
    // back, the waiting ones' included, at once rather than after the other dials under way.
    paused_ = true;
    releaseClaims();
    co_return;
  }
  if (stopped_) {
    std::error_code ignored;
    (*made)->socket().close(ignored);
    co_return;
  }
  if (!claims_.empty()) {
    auto c = std::move(claims_.front());
    claims_.pop_front();
    figures_.claimed++;
    c->settle(std::move(*made));
    co_return;
  }
  ready_.push_back({std::move(*made), now_()});
  armExpiry();
}

void ReadyStreams::armExpiry() {
  if (stopped_ || ready_.empty()) return;
  const auto when = ready_.front().since + freshFor_;
  if (expiryAt_ && *expiryAt_ <= when) return;
  expiryAt_ = when;
  // The timer runs on the engine's own clock, which stands still while the machine sleeps: it
  // only paces the clean-up, and take() judges ages by the sleep-counting clock.
  expiry_.expires_after(std::max(Clock::duration::zero(), when - now_()));  // aborts a wait armed
  std::weak_ptr<ReadyStreams> weak = weak_from_this();
  expiry_.async_wait([weak](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->expiryAt_.reset();
    self->closeExpired(self->now_());
    self->armExpiry();
  });
}

void ReadyStreams::closeExpired(Clock::time_point now) {
  while (!ready_.empty() && now - ready_.front().since >= freshFor_) {
    figures_.expired++;
    closeCleanly(*ready_.front().stream);
    ready_.pop_front();
  }
}

}  // namespace vlessmini
