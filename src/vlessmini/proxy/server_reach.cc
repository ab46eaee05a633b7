#include "vlessmini/proxy/server_reach.h"

#include <atomic>

namespace vlessmini {
namespace {

std::atomic<uint64_t>& failuresInARow() {
  static std::atomic<uint64_t> n{0};
  return n;
}

}  // namespace

void noteServerDial(bool ok) {
  if (ok) {
    failuresInARow().store(0, std::memory_order_relaxed);
  } else {
    failuresInARow().fetch_add(1, std::memory_order_relaxed);
  }
}

bool serverUnreachable() {
  return failuresInARow().load(std::memory_order_relaxed) >= kServerUnreachableAfter;
}

void resetServerReach() { failuresInARow().store(0, std::memory_order_relaxed); }

}  // namespace vlessmini
