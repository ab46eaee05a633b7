// TEMPORARY: this build has no tunnel yet. The helper serves the control protocol with a tunnel
// that stays "disconnected" and refuses every connect; this file goes away when the real tunnel
// is wired in.
#include <string>

#include "app/tunnel_factory.h"

namespace app {
namespace {

class UnavailableTunnel : public ipc::TunnelControl {
 public:
  base::Status Up(const ipc::Params&) override {
    return base::Error("tunnel not available in this build");
  }
  void Down() override {}
  std::string State() override { return "disconnected"; }
  std::chrono::system_clock::time_point Since() override { return {}; }
  std::string Stats() override { return ""; }
  std::pair<uint64_t, uint64_t> Counters() override { return {0, 0}; }
};

}  // namespace

std::unique_ptr<ipc::TunnelControl> makeTunnel() { return std::make_unique<UnavailableTunnel>(); }

}  // namespace app
