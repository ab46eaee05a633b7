// Waits, bounded, for a condition that another thread makes true: polls `pred` every
// millisecond until it holds or `limit` has passed, and says whether it held. A test that waits
// this way passes on a busy machine as soon as the condition holds, and fails at the bound
// rather than hanging.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace testsupport
