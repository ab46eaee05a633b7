// When one engine run hands memory back: the copy buffers its pools keep idle, and the heap's
// free pages (engine/memory.h). Three occasions, all on the engine thread:
// - the periodic check (memoryCheckEvery): a pool that went unused for a whole period lets its
//   idle buffers go, and the heap gives back its free pages once it holds half again as much as
//   its live data;
// - a moment (reclaimAfterBurst) after a burst of flows has half ended, or the last flow has:
//   the idle buffers go, and the free pages too, all of them when no flow is left;
// - a moment after a burst of 32 or more flow set-ups (dials with their handshakes) has ended:
//   the free pages go.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "vlessmini/wiring/engine_run.h"

namespace vlessmini {

asio::awaitable<void> EngineRun::memoryLoop() {
  for (;;) {
    memoryTimer_.expires_after(shared_.settings.memoryCheckEvery);
    std::error_code ec;
    co_await memoryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || queues_.done()) co_return;
    flows_->copyBuffers.releaseIfUnused();
    flows_->bulkBuffers.releaseIfUnused();
    reclaimMemoryIfOverBudget();
  }
}

void EngineRun::reclaimSoon() {
  if (reclaimPending_ || queues_.done()) return;
  reclaimPending_ = true;
  // A moment later: the flows that end together with this one are gone by then too.
  reclaimTimer_.expires_after(shared_.settings.reclaimAfterBurst);
  reclaimTimer_.async_wait([this](std::error_code ec) {
    reclaimPending_ = false;
    if (ec || queues_.done()) return;
    flows_->copyBuffers.releaseIdle();
    flows_->bulkBuffers.releaseIdle();
    // Within the budget the heap may keep what a busy spell left free; once nothing is left
    // running it goes back, so the helper idles at the size it had before.
    if (flows_->flowsInUse() == 0) {
      reclaimFreeMemory();
    } else {
      reclaimMemoryIfOverBudget();
    }
  });
}

void EngineRun::watchSetups() {
  if (setupsWatched_ || queues_.done()) return;
  setupsWatched_ = true;
  setupsTimer_.expires_after(shared_.settings.reclaimAfterBurst);
  setupsTimer_.async_wait([this](std::error_code ec) {
    setupsWatched_ = false;
    if (ec || queues_.done()) return;
    switch (setups_.look()) {
      case SetupBurstWatch::Look::kBusy:
        watchSetups();
        break;
      case SetupBurstWatch::Look::kEnded:
        reclaimFreeMemory();
        break;
      case SetupBurstWatch::Look::kQuiet:
        break;
    }
  });
}

}  // namespace vlessmini
