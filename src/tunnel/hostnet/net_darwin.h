// The macOS network work: ifconfig, route and netstat for addresses and routes, networksetup for
// the DNS servers of the primary network service.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run.h"
#include "tunnel/hostnet/net.h"

namespace tunnel {

class DarwinNetwork : public Network {
 public:
  // `toolPath`: where the tools are looked for; empty: this process's PATH (tests' fake tools).
  // The helper's own network uses base::kSystemToolPath.
  explicit DarwinNetwork(base::Logger log = {}, std::string toolPath = {});

  std::string detectOtherVPN() override;
  base::Result<Gateway> defaultGateway() override;
  base::Status applyNetwork(const NetConfig& c) override;
  void revertNetwork(const NetConfig& c) override;
  void loadSavedDNS(const std::string& savedDNS) override;
  std::vector<std::string> localNetworks(const std::string& ifName) override;
  bool pinned(const NetConfig& c) override;
  base::Status moveNetwork(const NetConfig& from, const NetConfig& to) override;
  // Servers set by hand on a service stay until changed by hand: a new DHCP lease does not
  // touch them, so there is nothing to watch.
  base::Result<bool> keepDNS(const NetConfig&) override { return false; }

  // The default route with an IPv4 gateway from the routing table, preferring an en interface;
  // both texts empty when there is none.
  Gateway physicalDefaultFromTable();

  // DNS override of the network service behind an interface; no service is an error.
  base::Result<std::string> primaryService(const std::string& ifName);
  base::Result<std::vector<std::string>> currentDNS(const std::string& service);
  base::Status applyDNS(const std::vector<std::string>& dns, const std::string& physIf);
  void restoreDNS();

 private:
  base::RunOutput run(const std::string& name, const std::vector<std::string>& args);
  base::Status pin(const NetConfig& c);

  base::Logger log_;
  std::string toolPath_;
  // Each service's manually set servers from before the override; an empty list means none were
  // set. Taken under the tunnel's lock, never around it.
  std::mutex savedDNSMu_;
  std::map<std::string, std::vector<std::string>> savedDNS_;
};

}  // namespace tunnel
