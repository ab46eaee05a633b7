#include "vlessmini/relay/flow_env.h"

#include <exception>
#include <string>

#include <asio/co_spawn.hpp>

#include "base/log.h"
#include "base/task_failure.h"

namespace vlessmini {

void spawnLogged(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), base::LogFailure{std::string("engine: ") + what});
}

FlowEnv::FlowEnv(asio::any_io_executor ex, const EngineLimits& limits,
                 std::unique_ptr<FlowDialer> dialer, BlockedName blocked,
                 EngineCounters& counters, const std::atomic<bool>& adBlock)
    : tcpSlots(limits.tcpSlots),
      udpSlots(limits.udpSlots),
      ex_(std::move(ex)),
      limits_(limits),
      dialer_(std::move(dialer)),
      blocked_(blocked ? std::move(blocked) : [](std::string_view) { return false; }),
      counters_(counters),
      adBlock_(adBlock) {}

size_t FlowEnv::flowsInUse() const {
  return tcpSlots.total() - tcpSlots.available() + udpSlots.total() - udpSlots.available();
}

}  // namespace vlessmini
