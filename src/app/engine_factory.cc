// The tunnel's view of the process-wide packet engine.
#include "app/engine_factory.h"

#include "vlessmini/wiring/engine.h"
#include "vlessmini/proxy/outbound_device.h"
#include "vlessmini/proxy/server_dialer.h"
#include "vlessmini/proxy/server_reach.h"

namespace app {
namespace {

class ProcessEngine : public tunnel::Engine {
 public:
  base::Status Start(const session::Params& p, const std::vector<std::string>& serverIPs) override {
    return vlessmini::processEngine().Start(p, serverIPs);
  }
  void SetMTU(int mtu) override { vlessmini::processEngine().SetMTU(mtu); }
  void SetAdBlock(bool on) override { vlessmini::processEngine().SetAdBlock(on); }
  void SetDNSServers(const std::vector<std::string>& servers) override {
    vlessmini::processEngine().SetDNSServers(servers);
  }
  void SetPhysicalInterface(const std::string& ifname) override {
    vlessmini::setServerInterface(ifname);
  }
  bool ServerUnreachable() override { return vlessmini::serverUnreachable(); }
  void Woke() override { vlessmini::processEngine().Woke(); }
  bool ServerRecovering() override { return vlessmini::serverReach().recovering(); }
  void Stop() override { vlessmini::processEngine().Stop(); }
  bool IsRunning() override { return vlessmini::processEngine().IsRunning(); }
  base::Status WriteToStack(std::span<const uint8_t> packet) override {
    return vlessmini::processEngine().WriteToStack(packet);
  }
  void ReadFromStackBatch(std::vector<uint8_t>& block) override {
    vlessmini::processEngine().ReadFromStackBatch(block);
  }
  std::string Stats() override { return vlessmini::processEngine().Stats(); }
  std::shared_ptr<tunnel::EngineLoop> Loop() override {
    return tunnel::LoopAdapter<vlessmini::EngineLoop>::of(vlessmini::processEngine().loop());
  }
};

}  // namespace

std::shared_ptr<tunnel::Engine> makeEngine() {
  // Every flow of the helper's engine goes to the VPN server over REALITY and VLESS.
  vlessmini::setProcessEngineDialer(vlessmini::serverDialerFactory());
  vlessmini::setDialFiguresSource(vlessmini::serverDialFigures());
  return std::make_shared<ProcessEngine>();
}

}  // namespace app
