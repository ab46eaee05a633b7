// A UDP flow: one pair of app address and destination. Reads give one datagram each, cut to the
// buffer; writes send one datagram each to the app from the flow's destination address and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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
  bool ReadWouldWait() const { return !closed_ && rxHead_ >= rx_.size(); }
  asio::awaitable<void> WaitReadable();

  // Sends data as one datagram to the app. Gives data.size() or an error.
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data);

  // Ends the flow; the app's next datagram of the pair starts a new one. Idempotent.
  void Close();

  void SetReadDeadline(std::optional<Clock::time_point> deadline);

  // Datagrams held for the reader at most; later ones are dropped until the reader catches up.
  static constexpr size_t kMaxQueued = 256;

 private:
  friend class StackCore;
  UdpConn(StackCore* core, UdpPort* port, FlowId id, const asio::any_io_executor& ex);

  void deliver(pbuf* p);  // takes ownership
  void detach();

  StackCore* core_;
  UdpPort* port_;
  FlowId id_;
  std::vector<pbuf*> rx_;
  size_t rxHead_ = 0;
  bool closed_ = false;
  std::optional<Clock::time_point> readDeadline_;
  asio::steady_timer readSignal_;
};

}  // namespace netstack
