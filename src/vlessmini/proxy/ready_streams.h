// Streams to the server made ahead of the flows that will use them: the TCP connect and the
// REALITY handshake done, nothing sent. A new flow that finds one writes its request header at
// once and saves the two round trips of its own dial.
//
// How many are kept follows demand: each flow that asks (taking one or not) makes the pool top
// itself up to the number of flows that asked within the demand window, at most `most`, so a
// stream taken is replaced at once and a burst like the last one finds as many ready. A flow
// that finds none ready while more dials ahead are under way than flows wait for claims one and
// takes the first to succeed (a dial already under way ends sooner than one it would start), and
// one dial fewer is made. A flow that has to dial its own stream comes first: while one does,
// nothing more is dialled ahead, so a burst that finds the pool empty and nothing under way makes
// as many handshakes as it has flows, and its replacements start as its last dial ends. Nothing
// else starts a dial: no flows, no dials, and after a quiet spell the pool is empty. A stream
// unused for `freshFor` is closed (close_notify, then FIN) and never used, since servers close a
// stream that carries no request within a few seconds. One that the server closed anyway is
// found closed when taken, put aside, and the limit shrinks to half the age it had, so that the
// next ones go before the server's own limit. Ages are read from the sleep-counting clock (the
// constructor's `now`): a stream made before the machine slept is as old as the sleep was long,
// whatever the engine's timers saw. When the machine wakes (wake()), every stream held is closed
// and every dial ahead under way is cancelled, and nothing is dialled ahead until a flow's own
// dial has reached the server again.
//
// A made-ahead dial is a dial like any other: counted, recorded and bounded as the flow's own.
// None is made before a flow's own dial has succeeded, and after one fails none until a flow's
// own dial succeeds again, so a server that refuses costs one failed dial per flow, as without
// the pool.
//
// Threads: the engine thread only. Owns every stream it holds until take() hands one out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "base/sleep_clock.h"
#include "tls/stream.h"
#include "vlessmini/engine/engine_context.h"
#include "vlessmini/proxy/dial.h"

namespace vlessmini {

struct ReadyStreamOptions {
  std::chrono::milliseconds freshFor{2000};       // unused this long: closed
  std::chrono::milliseconds demandWindow{2000};   // the flows within it make the demand
  // Ready and being made for no flow yet, at most. A page opens a few dozen connections in a
  // burst; each stream held costs the server a connection it may have to close unused.
  size_t most = 32;
  std::chrono::milliseconds shortestFresh{250};   // the learned limit never goes below this
};

struct ReadyStreamFigures {
  uint64_t dialed = 0;       // dials made ahead
  uint64_t used = 0;         // ready streams handed to flows
  uint64_t claimed = 0;      // dials ahead handed to the flow that waited for them
  uint64_t expired = 0;      // closed unused at the freshness limit
  uint64_t foundClosed = 0;  // closed by the server before a flow came
};

// True when an idle stream is still open: whatever the server sent since (a session ticket,
// say) is taken in without waiting; its end, an alert, an error or application data before any
// request make it false.
bool settleIdleStream(tls::Stream& s);

// A flow's claim on a dial ahead still under way: the first such dial to succeed is its stream.
class ReadyClaim {
 public:
  explicit ReadyClaim(const asio::any_io_executor& ex);
  // The stream, or null when the dial failed, the pool stopped or the wait was cancelled; then
  // the flow dials its own.
  asio::awaitable<std::unique_ptr<tls::Stream>> wait();

 private:
  friend class ReadyStreams;
  void settle(std::unique_ptr<tls::Stream> stream);

  std::unique_ptr<tls::Stream> stream_;
  bool settled_ = false;
  asio::steady_timer wake_;
};

class ReadyStreams : public std::enable_shared_from_this<ReadyStreams> {
 public:
  struct Taken {
    std::unique_ptr<tls::Stream> stream;  // ready now, or
    std::shared_ptr<ReadyClaim> claim;    // one to wait for, or neither
  };

  ReadyStreams(std::shared_ptr<const UpstreamServer> server, asio::any_io_executor ex,
               ReadyStreamOptions options, base::SleepNow now = base::realSleepClock());
  ~ReadyStreams();
  ReadyStreams(const ReadyStreams&) = delete;
  ReadyStreams& operator=(const ReadyStreams&) = delete;

  // For a flow that is about to dial: a fresh, open stream, a claim on a dial under way, or
  // neither; either way notes the demand and tops the pool up. `ctx` is the engine's: its
  // cancellation stops the pool.
  Taken take(EngineContext& ctx);
  // A flow dials its own stream: nothing is dialled ahead until that ends. Once one has
  // succeeded, dials ahead start (again), for the demand already noted.
  class OwnDial {
   public:
    explicit OwnDial(std::shared_ptr<ReadyStreams> pool);
    ~OwnDial();
    OwnDial(const OwnDial&) = delete;
    OwnDial& operator=(const OwnDial&) = delete;
    void succeeded() { ok_ = true; }

   private:
    std::shared_ptr<ReadyStreams> pool_;
    bool ok_ = false;
  };
  // Closes every stream held, cancels the dials in progress; nothing is dialled after it.
  void stop();
  // The machine woke from sleep: closes every stream held (close_notify) and cancels the dials
  // under way, whose flows dial their own; dials ahead start again once one of those succeeds.
  void wake();
  // How many wakes the pool has seen: a dial begun under an older count outlived a sleep.
  uint64_t wakes() const { return wakes_; }

  const ReadyStreamFigures& figures() const { return figures_; }
  std::chrono::milliseconds freshFor() const { return freshFor_; }
  size_t ready() const { return ready_.size(); }
  size_t dialing() const { return dialing_.size(); }

 private:
  using Clock = base::SleepClock;
  struct Held {
    std::unique_ptr<tls::Stream> stream;
    Clock::time_point since;
  };

  void topUp();
  asio::awaitable<void> dialAhead(std::shared_ptr<asio::cancellation_signal> stop);
  void armExpiry();
  void closeExpired(Clock::time_point now);
  void releaseClaims();

  const std::shared_ptr<const UpstreamServer> server_;
  const asio::any_io_executor ex_;
  const ReadyStreamOptions options_;
  const base::SleepNow now_;
  std::chrono::milliseconds freshFor_;
  std::deque<Held> ready_;  // oldest first
  std::deque<Clock::time_point> demand_;
  std::list<std::shared_ptr<asio::cancellation_signal>> dialing_;
  std::deque<std::shared_ptr<ReadyClaim>> claims_;  // oldest first; never more than dialing_
  asio::steady_timer expiry_;
  std::optional<Clock::time_point> expiryAt_;
  EngineContext::Registration onStop_;
  bool watching_ = false;
  bool stopped_ = false;
  // Until a flow's own dial has reached the server, nothing is dialled ahead: a server that
  // refuses costs exactly one failed dial per flow.
  bool paused_ = true;
  size_t ownDials_ = 0;  // flows dialling their own stream now
  uint64_t wakes_ = 0;   // wake() calls: a dial ahead begun before the last one is not kept
  ReadyStreamFigures figures_;
};

}  // namespace vlessmini
