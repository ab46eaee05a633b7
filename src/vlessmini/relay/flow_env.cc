#include "vlessmini/relay/flow_env.h"

#include <exception>
#include <string>

#include <asio/co_spawn.hpp>

#include "base/log.h"
#include "base/task_failure.h"

namespace vlessmini {

std::atomic<bool>& adBlockEnabled() {
  static std::atomic<bool> on{false};
  return on;
}

void spawnLogged(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), base::LogFailure{std::string("engine: ") + what});
}

FlowEnv::FlowEnv(asio::any_io_executor ex, const EngineLimits& limits,
                 std::unique_ptr<FlowDialer> dialer, BlockedName blocked)
    : tcpSlots(limits.tcpSlots),
      udpSlots(limits.udpSlots),
      ex_(std::move(ex)),
      limits_(limits),
      dialer_(std::move(dialer)),
      blocked_(blocked ? std::move(blocked) : [](std::string_view) { return false; }) {}

size_t FlowEnv::flowsInUse() const {
  return tcpSlots.total() - tcpSlots.available() + udpSlots.total() - udpSlots.available();
}

}  // namespace vlessmini
