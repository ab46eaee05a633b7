// A TCP connection the stack accepted from an app. Reads and writes are awaitable and run on the
// engine thread; at most one read and one write may be pending at a time.
#pragma once

#include <chrono>
#include <system_error>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/result.h"
#include "netstack/flow.h"

struct tcp_pcb;
struct pbuf;

namespace netstack {

class StackCore;

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  using Clock = std::chrono::steady_clock;

  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  const FlowId& id() const { return id_; }

  // Waits for bytes from the app and copies up to buf.size() of them. Gives errEOF once the app
  // has half-closed and everything before has been read; errDeadline after the read deadline;
  // errClosed after Close; errReset when the app reset the connection.
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf);

  // Waits, without a buffer of the caller's, until a Read would not wait: bytes are buffered, or
  // Read has an end or error to give. ReadWouldWait tells the same without waiting.
  asio::awaitable<void> WaitReadable();
  bool ReadWouldWait() const;

  // Queues all of data for the app, waiting for send-buffer room as the app acknowledges bytes.
  // Gives data.size(), or an error (errClosed, errReset) once nothing more can be sent.
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data);

  // Ends the flow: unregisters from lwIP, then closes gracefully (FIN after queued data) or resets
  // when unread bytes remain; pending and later reads and writes fail with errClosed. Idempotent.
  void Close();

  // After `deadline` pending and later reads fail with errDeadline; nullopt clears it.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);

  // The current receive window and send limit, for tests and statistics.
  uint32_t ReceiveBufferSize() const { return rcvTarget_; }
  uint32_t SendBufferSize() const { return sndTarget_; }

 private:
  friend class StackCore;
  struct Tuning {
    bool moderate = true;
    uint32_t rcvDef = 0, rcvMax = 0, sndDef = 0, sndMax = 0;
  };
  TcpConn(StackCore* core, tcp_pcb* pcb, FlowId id, const Tuning& tuning,
          const asio::any_io_executor& ex);

  // lwIP callbacks (tcp_arg is the TcpConn).
  static signed char onRecv(void* arg, tcp_pcb* pcb, pbuf* p, signed char err);
  static signed char onSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static void onError(void* arg, signed char err);

  // The one way the pcb is released: unregisters every callback, then closes or aborts it.
  void detach(bool abort);
  void creditWindow();
  // The smallest window growth worth its own update: a quarter of the current window, so a small
  // starting window still gets its updates and a fast one is not acknowledged segment by segment.
  uint32_t windowUpdateThreshold() const;
  // Whether the app has not yet been told of at least windowUpdateThreshold() of free window.
  bool windowUpdateDue() const;
  void maybeGrowSendLimit();
  // Arms the read signal for the next wake or the deadline; `ec` must outlive the wait.
  asio::awaitable<void> waitForRead(std::error_code& ec);
  void wakeReader() { readSignal_.cancel(); }
  void wakeWriter() { writeSignal_.cancel(); }
  size_t unread() const { return rxBytes_; }

  StackCore* core_;
  tcp_pcb* pcb_;
  FlowId id_;
  Tuning tuning_;
  uint32_t rcvTarget_;
  uint32_t sndTarget_;
  bool readerIdledSinceFull_ = false;
  bool windowUpdateQueued_ = false;  // on the stack's list for the end of this loop turn
  bool outputQueued_ = false;        // its queued bytes go out at the end of this loop turn
  // With large segments: the app's MSS, the size the link cuts them to, which the receiving side
  // goes by where lwIP's own MSS would now be the large one. 0: lwIP's MSS is the app's.
  uint16_t segmentSize_ = 0;

  // Received chains in arrival order; rx_[rxHead_] is the oldest, rxOff_ bytes of it already read.
  std::vector<pbuf*> rx_;
  size_t rxHead_ = 0;
  size_t rxOff_ = 0;
  size_t rxBytes_ = 0;

  bool eof_ = false;       // the app's FIN arrived
  bool closed_ = false;    // Close was called or the stack shut down
  bool reset_ = false;     // lwIP reported the connection gone
  std::optional<Clock::time_point> readDeadline_;
  asio::steady_timer readSignal_;
  asio::steady_timer writeSignal_;
};

}  // namespace netstack
