// The helper's composition root: the one engine and the one tunnel that drives it, behind the
// control protocol's interface.
#include "app/tunnel_factory.h"

#include "app/engine_factory.h"
#include "tunnel/session/tunnel.h"

namespace app {
namespace {

// Everything else is the platform's own: device, network, resolver, firewall, state folder.
tunnel::Tunnel::Deps depsOf(std::shared_ptr<session::Engine> engine,
                           std::optional<session::Params> restore) {
  tunnel::Tunnel::Deps d;
  d.engine = std::move(engine);
  d.restore = std::move(restore);
  d.outside = tunnel::newSystemOutsideApps(nullptr, tunnel::defaultStateDir());
  return d;
}

class HelperTunnel : public ipc::TunnelControl {
 public:
  HelperTunnel(std::shared_ptr<session::Engine> engine, std::optional<session::Params> restore)
      : engine_(engine), t_(tunnel::Tunnel::New(depsOf(std::move(engine), std::move(restore)))) {}

  base::Status Up(const session::Params& p) override { return t_->Up(p); }
  base::Status Restore(const session::Params& p) override { return t_->Restore(p); }
  base::Status SetBypass(const session::Bypass& rules) override {
    base::Status st = t_->SetBypass(rules);
    if (!st.ok() && st.error().As<tunnel::NotUp>() != nullptr) {
      return base::Error::WithDetail(st.error().message(), ipc::NotConnected{});
    }
    return st;
  }
  base::Status AdmitOutside(int64_t pid) override {
    base::Status st = t_->AdmitOutside(pid);
    if (!st.ok() && st.error().As<tunnel::NotUp>() != nullptr) {
      return base::Error::WithDetail(st.error().message(), ipc::NotConnected{});
    }
    return st;
  }
  void Down() override { t_->Down(); }
  void Suspend() override { t_->Suspend(); }
  std::string State() override { return std::string(t_->State()); }
  std::chrono::system_clock::time_point Since() override { return t_->Since(); }
  std::string Stats() override { return t_->Stats(); }
  std::pair<uint64_t, uint64_t> Counters() override {
    auto c = t_->Counters();
    return {c.rxBytes, c.txBytes};
  }
  bool Blocked() override { return t_->Blocked(); }
  // The network comes first: without one every dial fails, and the server is not to blame.
  std::string Health() override {
    if (t_->State() != tunnel::StateConnected) return "";
    switch (t_->NetState()) {
      case tunnel::NetworkState::kNone:
        return "no_network";
      case tunnel::NetworkState::kRecovering:
        return "recovering";
      case tunnel::NetworkState::kUp:
        break;
    }
    // After a wake, recovering until a flow's dial has reached the server again.
    if (engine_->ServerUnreachable()) return "server_unreachable";
    return engine_->ServerRecovering() ? "recovering" : "ok";
  }

 private:
  std::shared_ptr<session::Engine> engine_;
  std::unique_ptr<tunnel::Tunnel> t_;
};

}  // namespace

std::unique_ptr<ipc::TunnelControl> makeTunnel(std::optional<session::Params> restore) {
  return std::make_unique<HelperTunnel>(makeEngine(), std::move(restore));
}

}  // namespace app
