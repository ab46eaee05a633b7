#include "netstack/udp_conn.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "lwip/pbuf.h"
#include "netstack/errors.h"
#include "netstack/stack_core.h"

namespace netstack {

UdpConn::UdpConn(StackCore* core, UdpPort* port, FlowId id, const asio::any_io_executor& ex)
    : core_(core), port_(port), id_(std::move(id)), readSignal_(ex) {}

UdpConn::~UdpConn() { detach(); }

void UdpConn::deliver(pbuf* p) {
  if (closed_) {
    pbuf_free(p);
    return;
  }
  rx_.push_back(p);
  rxBytes_ += p->tot_len;
  // The newest datagram always stays, even one larger than the byte bound on its own.
  while (rx_.size() > 1 && (rx_.size() > kMaxQueued || rxBytes_ > kMaxQueuedBytes)) {
    pbuf* old = rx_.front();
    rx_.pop_front();
    rxBytes_ -= old->tot_len;
    pbuf_free(old);
    ++dropped_;
  }
  readSignal_.cancel();
}

asio::awaitable<base::Result<size_t>> UdpConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return errClosed();
    if (readDeadline_ && Clock::now() >= *readDeadline_) co_return errDeadline();
    if (!rx_.empty()) {
      pbuf* p = rx_.front();
      rx_.pop_front();
      rxBytes_ -= p->tot_len;
      const size_t n = std::min(buf.size(), static_cast<size_t>(p->tot_len));
      pbuf_copy_partial(p, buf.data(), static_cast<u16_t>(n), 0);
      pbuf_free(p);
      co_return n;
    }
    readSignal_.expires_at(readDeadline_ ? *readDeadline_ : Clock::time_point::max());
    std::error_code ec;
    co_await readSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> UdpConn::WaitReadable() {
  auto self = shared_from_this();
  while (ReadWouldWait()) {
    if (readDeadline_ && Clock::now() >= *readDeadline_) co_return;
    readSignal_.expires_at(readDeadline_ ? *readDeadline_ : Clock::time_point::max());
    std::error_code ec;
    co_await readSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<base::Result<size_t>> UdpConn::Write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  if (closed_ || core_ == nullptr) co_return errClosed();
  if (!core_->sendUdp(port_, id_, data)) {
    co_return base::Error(base::cat("netstack: udp send of ", data.size(), " bytes failed"));
  }
  co_return data.size();
}

void UdpConn::Close() { detach(); }

void UdpConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  readDeadline_ = deadline;
  readSignal_.expires_at(deadline ? *deadline : Clock::time_point::max());
}

void UdpConn::detach() {
  closed_ = true;
  if (core_ != nullptr) {
    core_->forgetUdp(this);
    core_ = nullptr;
    port_ = nullptr;
  }
  for (pbuf* p : rx_) pbuf_free(p);
  rx_.clear();
  rxBytes_ = 0;
  readSignal_.cancel();
}

}  // namespace netstack
