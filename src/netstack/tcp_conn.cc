#include "netstack/tcp_conn.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/errors.h"
#include "netstack/stack_core.h"

namespace netstack {
namespace {
constexpr auto kForever = std::chrono::steady_clock::time_point::max();
// How long a writer waits before retrying when lwIP is out of segments and nothing of this
// connection is in flight (so no acknowledgement will wake it).
constexpr auto kMemRetry = std::chrono::milliseconds(20);
}  // namespace

TcpConn::TcpConn(StackCore* core, tcp_pcb* pcb, FlowId id, const Tuning& tuning,
                 const asio::any_io_executor& ex)
    : core_(core),
      pcb_(pcb),
      id_(std::move(id)),
      tuning_(tuning),
      rcvTarget_(tuning.rcvDef),
      sndTarget_(tuning.sndDef),
      readSignal_(ex),
      writeSignal_(ex) {
  rx_.reserve(16);
  // lwIP opens every connection at its largest window; offering no more than the handshake did
  // (and the starting window once that is used up) keeps the buffer small until the flow is fast.
  // The SYN-ACK, the one segment sent so far, carried its window unscaled, so at most 0xffff.
  const int32_t told = static_cast<int32_t>(pcb_->rcv_ann_right_edge - pcb_->rcv_nxt);
  const uint32_t header = std::min<uint32_t>(told > 0 ? static_cast<uint32_t>(told) : 0, 0xffff);
  const uint32_t start = std::max<uint32_t>(tuning.rcvDef, header);
  if (pcb_->rcv_wnd > start) pcb_->rcv_wnd = pcb_->rcv_ann_wnd = start;
  // lwIP noted its full window as told; the app knows only the header's.
  if (told > 0 && static_cast<uint32_t>(told) > header) pcb_->rcv_ann_right_edge = pcb_->rcv_nxt + header;
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpConn::onRecv);
  tcp_sent(pcb_, &TcpConn::onSent);
  tcp_err(pcb_, &TcpConn::onError);
}

TcpConn::~TcpConn() {
  detach(/*abort=*/false);
  for (size_t i = rxHead_; i < rx_.size(); ++i) pbuf_free(rx_[i]);
}

err_t TcpConn::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* c = static_cast<TcpConn*>(arg);
  if (c == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  if (p == nullptr) {
    c->eof_ = true;  // the app half-closed: the reader sees the end of the stream after the data
    c->wakeReader();
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  }
  c->rx_.push_back(p);
  c->rxBytes_ += p->tot_len;
  if (c->segmentSize_ != 0) {
    // lwIP has just decided what window the acknowledgement of these bytes announces, against
    // the large MSS this connection sends with: against that, a window it was credited since the
    // last announcement would stay untold. Decided again against the app's own MSS, as lwIP does
    // for any other connection.
    const u16_t mss = pcb->mss;
    pcb->mss = c->segmentSize_;
    tcp_update_rcv_ann_wnd(pcb);
    pcb->mss = mss;
  }
  // The app used up the whole window. If the reader ran out of bytes since the window last ran
  // out, the reader has capacity to spare and the window is what holds the app back: offer more.
  // A reader that never runs dry is the bottleneck itself, and a larger window would only queue.
  const uint32_t segment = c->segmentSize_ != 0 ? c->segmentSize_ : pcb->mss;
  if (pcb->rcv_wnd < segment) {
    if (c->tuning_.moderate && c->readerIdledSinceFull_) {
      const uint32_t cap = std::min<uint32_t>(c->tuning_.rcvMax, TCP_WND_MAX(pcb));
      c->rcvTarget_ = std::min<uint32_t>(c->rcvTarget_ * 2, cap);
    }
    c->readerIdledSinceFull_ = false;
  }
  c->wakeReader();
  return ERR_OK;
}

err_t TcpConn::onSent(void* arg, tcp_pcb*, u16_t) {
  if (auto* c = static_cast<TcpConn*>(arg)) c->wakeWriter();
  return ERR_OK;
}

void TcpConn::onError(void* arg, err_t) {
  // lwIP has already freed the pcb.
  auto* c = static_cast<TcpConn*>(arg);
  if (c == nullptr) return;
  c->pcb_ = nullptr;
  c->reset_ = true;
  if (c->core_ != nullptr) c->core_->forgetTcp(c);
  c->core_ = nullptr;
  c->wakeReader();
  c->wakeWriter();
}

asio::awaitable<base::Result<size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return errClosed();
    if (readDeadline_ && Clock::now() >= *readDeadline_) co_return errDeadline();
    if (rxBytes_ > 0) {
      size_t n = 0;
      while (n < buf.size() && rxHead_ < rx_.size()) {
        pbuf* p = rx_[rxHead_];
        const size_t take = std::min(buf.size() - n, static_cast<size_t>(p->tot_len) - rxOff_);
        pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(rxOff_));
        n += take;
        rxOff_ += take;
        if (rxOff_ == p->tot_len) {
          pbuf_free(p);
          ++rxHead_;
          rxOff_ = 0;
        }
      }
      rxBytes_ -= n;
      if (rxHead_ == rx_.size()) {
        rx_.clear();
        rxHead_ = 0;
      } else if (rxHead_ >= 32) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxHead_));
        rxHead_ = 0;
      }
      creditWindow();
      co_return n;
    }
    if (reset_) co_return errReset();
    if (eof_) co_return errEOF();
    std::error_code ec;
    co_await waitForRead(ec);
  }
}

bool TcpConn::ReadWouldWait() const {
  if (closed_ || reset_ || eof_ || rxBytes_ > 0) return false;
  return !(readDeadline_ && Clock::now() >= *readDeadline_);
}

asio::awaitable<void> TcpConn::WaitReadable() {
  auto self = shared_from_this();
  std::error_code ec;
  while (ReadWouldWait()) co_await waitForRead(ec);
}

asio::awaitable<void> TcpConn::waitForRead(std::error_code& ec) {
  readSignal_.expires_at(readDeadline_ ? *readDeadline_ : kForever);
  // The reader ran dry: the receive window, not the reader, may now be what holds the app back.
  readerIdledSinceFull_ = true;
  return readSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void TcpConn::creditWindow() {
  if (pcb_ == nullptr) return;
  // lwIP's window shrinks as bytes arrive and grows only by what we credit back, so crediting up
  // to the target minus what is still unread holds the connection's buffer at the target.
  const uint32_t want = rcvTarget_ > rxBytes_ ? static_cast<uint32_t>(rcvTarget_ - rxBytes_) : 0;
  // lwIP announces a larger window once it has grown by an MSS; with large segments its MSS is
  // the large one, while the app still sends segments of its own MSS.
  const u16_t mss = pcb_->mss;
  if (segmentSize_ != 0) pcb_->mss = segmentSize_;
  while (pcb_->rcv_wnd < want) {
    const uint32_t add = std::min<uint32_t>(want - pcb_->rcv_wnd, 0xffff);
    tcp_recved(pcb_, static_cast<u16_t>(add));
  }
  pcb_->mss = mss;
  // tcp_recved() never sends the update itself (see lwipopts.h); the stack sends one per
  // connection at the end of the loop turn, after every read of the turn has credited its bytes.
  if (core_ != nullptr) {
    if (!windowUpdateQueued_ && windowUpdateDue()) {
      windowUpdateQueued_ = true;
      core_->queueWindowUpdate(this);
    }
    core_->kickTimers();
  }
}

uint32_t TcpConn::windowUpdateThreshold() const { return std::max<uint32_t>(rcvTarget_ / 4, 1); }

bool TcpConn::windowUpdateDue() const {
  if (pcb_ == nullptr) return false;
  // What the app was last told it may send up to, against what lwIP would announce now.
  const int32_t known = static_cast<int32_t>(pcb_->rcv_ann_right_edge - pcb_->rcv_nxt);
  const uint32_t told = known > 0 ? static_cast<uint32_t>(known) : 0;
  return pcb_->rcv_wnd > told && pcb_->rcv_wnd - told >= windowUpdateThreshold();
}

void TcpConn::maybeGrowSendLimit() {
  // The buffer, not the network, limits sending when both the congestion window and the app's
  // receive window would take more bytes in flight than we allow to be queued.
  if (pcb_ == nullptr || sndTarget_ >= tuning_.sndMax) return;
  const uint32_t inFlightAllowed = std::min<uint32_t>(pcb_->cwnd, pcb_->snd_wnd);
  if (inFlightAllowed > sndTarget_) sndTarget_ = std::min<uint32_t>(sndTarget_ * 2, tuning_.sndMax);
}

asio::awaitable<base::Result<size_t>> TcpConn::Write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) co_return errClosed();
    if (pcb_ == nullptr) co_return errReset();
    // The buffer's free room read full width: tcp_sndbuf() clamps it to 16 bits, which a send
    // buffer over 64 KiB outgrows.
    const uint32_t queued = TCP_SND_BUF - pcb_->snd_buf;
    auto room = [&] {
      const uint32_t limitRoom = sndTarget_ > queued ? sndTarget_ - queued : 0;
      if (tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) return uint32_t{0};
      return std::min<uint32_t>(limitRoom, pcb_->snd_buf);
    };
    uint32_t n = room();
    if (n == 0) {
      maybeGrowSendLimit();
      n = room();
    }
    err_t err = ERR_MEM;
    if (n > 0) {
      n = static_cast<uint32_t>(std::min<size_t>({n, data.size() - done, 0xffff}));
      const u8_t more = done + n < data.size() ? TCP_WRITE_FLAG_MORE : 0;
      err = tcp_write(pcb_, data.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY | more);
      if (err == ERR_OK) {
        done += n;
        // With large segments the writes of this turn leave together, as full segments.
        if (core_ != nullptr && core_->offload()) {
          core_->queueOutput(this);
        } else {
          tcp_output(pcb_);
        }
        if (core_ != nullptr) core_->kickTimers();
        continue;
      }
      if (err != ERR_MEM) co_return errReset();
    }
    // Wait for the app to acknowledge bytes (the sent callback), or retry shortly when nothing of
    // ours is in flight and lwIP's segment pool was what ran out.
    writeSignal_.expires_at(queued > 0 ? kForever : Clock::now() + kMemRetry);
    std::error_code ec;
    co_await writeSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return done;
}

void TcpConn::Close() {
  detach(/*abort=*/false);
  closed_ = true;
  wakeReader();
  wakeWriter();
}

void TcpConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  readDeadline_ = deadline;
  // Re-arming cancels a pending wait, so a waiting reader re-checks against the new deadline.
  readSignal_.expires_at(deadline ? *deadline : kForever);
}

void TcpConn::detach(bool abort) {
  closed_ = true;
  if (pcb_ != nullptr) {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_poll(pcb_, nullptr, 0);
    if (abort) {
      tcp_abort(pcb_);
    } else {
      // With every byte read, the window we held back is returned so lwIP ends with a FIN; with
      // bytes left unread it resets the connection, as a kernel does.
      if (rxBytes_ == 0) pcb_->rcv_wnd = TCP_WND_MAX(pcb_);
      if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    }
    pcb_ = nullptr;
  }
  if (core_ != nullptr) {
    core_->forgetTcp(this);
    core_->kickTimers();
    core_ = nullptr;
  }
  wakeReader();
  wakeWriter();
}

}  // namespace netstack
