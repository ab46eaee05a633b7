// A UDP flow: one pair of app address and destination. Reads give one datagram each, cut to the
// buffer; writes send one datagram each to the app from the flow's destination address and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <deque>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/result.h"
#include "netstack/flow.h"

struct pbuf;

namespace netstack {

class StackCore;
struct UdpPort;

class UdpConn : public std::enable_shared_from_this<UdpConn> {
 public:
  using Clock = std::chrono::steady_clock;

  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  const FlowId& id() const { return id_; }

  // Waits for the next datagram of the flow and copies it, cut to buf.size(). Errors: errDeadline,
  // errClosed.
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf);

  // For a reader that holds no buffer while the flow is quiet: whether Read would wait now, and a
  // wait until it would not (a datagram, the close or the read deadline), taking nothing.
  bool ReadWouldWait() const { return !closed_ && rx_.empty(); }
  asio::awaitable<void> WaitReadable();

  // Sends data as one datagram to the app. Gives data.size() or an error.
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data);

  // Ends the flow; the app's next datagram of the pair starts a new one. Idempotent.
  void Close();

  void SetReadDeadline(std::optional<Clock::time_point> deadline);

  // What a flow holds for its reader at most (while its relay dials, for one): beyond either
  // bound the oldest datagrams are dropped, so a flow never holds more than kMaxQueuedBytes
  // however large its datagrams, and what the reader gets at last is the newest.
  static constexpr size_t kMaxQueued = 256;
  static constexpr size_t kMaxQueuedBytes = 64 * 1024;

  // Datagrams dropped so far because the queue was over a bound.
  uint64_t Dropped() const { return dropped_; }

 private:
  friend class StackCore;
  UdpConn(StackCore* core, UdpPort* port, FlowId id, const asio::any_io_executor& ex);

  void deliver(pbuf* p);  // takes ownership
  void detach();

  StackCore* core_;
  UdpPort* port_;
  FlowId id_;
  std::deque<pbuf*> rx_;
  size_t rxBytes_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  std::optional<Clock::time_point> readDeadline_;
  asio::steady_timer readSignal_;
};

}  // namespace netstack
