// The process's memory figures for the statistics text, and the memory budget the engine keeps.
// Measured by the platform's allocator and kernel interfaces (memory_linux.cc, memory_darwin.cc).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vlessmini {

struct MemoryFigures {
  int64_t threads = 0;       // threads alive in the process, at least 1
  uint64_t alloc_bytes = 0;  // bytes the allocator hands out to live objects
  uint64_t sys_bytes = 0;    // bytes of memory the process holds from the system (resident)
  uint32_t num_gc = 0;       // reclamation passes completed (returns of free memory to the system)
};

MemoryFigures readMemoryFigures();

// Free memory is handed back to the system once the heap holds 50 % more than its live data, and
// always once it passes 48 MiB.
inline constexpr uint64_t kMemorySoftCeiling = 50331648;
inline constexpr unsigned kMemoryGrowthPercent = 50;

// Sets the allocator up for a small footprint and runs one full reclamation now. Called by Start
// before the new stack is built.
void applyMemoryBudget();

// One reclamation when the heap has outgrown the budget; the engine calls it periodically.
// True when a reclamation ran.
bool reclaimMemoryIfOverBudget();

// One reclamation now, within the budget or not, when the allocator holds at least
// kMemoryWorthReclaiming of free memory. The engine calls it once its last flow has ended, so
// that an idle helper is back to the size it had before the flows. True when a reclamation ran.
inline constexpr uint64_t kMemoryWorthReclaiming = 64 * 1024;
bool reclaimFreeMemory();

// How many descriptors the process may hold for a moment without starving its other users: half
// of its soft limit.
size_t spareDescriptors();

// Notices the end of a burst of flows: the flows in use fell to half of the most seen since the
// last end, from at least kBurstFlows. Their memory is given back then, not up to a whole
// check period later. Used on the engine thread only.
class BurstWatch {
 public:
  static constexpr size_t kBurstFlows = 32;

  void started(size_t inUse) { peak_ = std::max(peak_, inUse); }
  // True when this end of a flow ends a burst.
  bool ended(size_t inUse) {
    if (peak_ < kBurstFlows || inUse * 2 > peak_) return false;
    peak_ = inUse;
    return true;
  }

 private:
  size_t peak_ = 0;
};

// Notices the end of a burst of flow set-ups (dials to the server, each with its handshake): at
// least BurstWatch::kBurstFlows of them since the last end, then none for a whole look. What they
// used for a moment and freed (handshake buffers and messages, certificates) is given back then
// rather than staying resident for as long as the flows stay open. The engine looks once per
// period while set-ups go on. Used on the engine thread only.
class SetupBurstWatch {
 public:
  enum class Look {
    kBusy,   // set-ups ended since the last look: look again a period later
    kEnded,  // a burst has ended: its memory may go back
    kQuiet,  // no burst: nothing to do until the next set-up
  };

  void setUp() { ++setups_; }
  Look look() {
    if (setups_ != seen_) {
      seen_ = setups_;
      return Look::kBusy;
    }
    const bool burst = setups_ - base_ >= BurstWatch::kBurstFlows;
    base_ = setups_;
    return burst ? Look::kEnded : Look::kQuiet;
  }

 private:
  uint64_t setups_ = 0;
  uint64_t seen_ = 0;  // set-ups at the last look
  uint64_t base_ = 0;  // set-ups when the last burst ended or a quiet look passed
};

}  // namespace vlessmini
