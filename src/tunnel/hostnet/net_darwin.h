// The macOS network work: ifconfig, route and netstat for addresses and routes, networksetup for
// the DNS servers of the primary network service, and scutil and ipconfig for the resolvers the
// network itself handed out.
#pragma once

#include <chrono>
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
  // `lookupLimit` bounds each tool run that looks for the network's own resolvers.
  explicit DarwinNetwork(base::Logger log = {}, std::string toolPath = {},
                         std::chrono::milliseconds lookupLimit = std::chrono::seconds(3));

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
  // The servers set by hand on the service, as the override saved them; where there were none
  // (the usual case: the network's DHCP gave them), those the system uses for `physIf` as
  // `scutil --dns` shows them (read before the override takes effect, when the tunnel asks at
  // connect; afterwards it shows the override's own, which are left out), else the one of the
  // interface's DHCP lease (`ipconfig getoption IF domain_name_server`, which the override does
  // not touch: what a move to another network on the same interface reads). Each tool run is
  // bounded; none of them known is an empty list and one log line.
  std::vector<std::string> savedResolvers(const std::string& savedDNS,
                                          const std::string& physIf) override;

  // The default route with an IPv4 gateway from the routing table, preferring an en interface;
  // both texts empty when there is none.
  Gateway physicalDefaultFromTable();

  // DNS override of the network service behind an interface; no service is an error.
  base::Result<std::string> primaryService(const std::string& ifName);
  base::Result<std::vector<std::string>> currentDNS(const std::string& service);
  base::Status applyDNS(const std::vector<std::string>& dns, const std::string& physIf);
  void restoreDNS();

 private:
  base::RunOutput run(const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  base::Status pin(const NetConfig& c);

  base::Logger log_;
  std::string toolPath_;
  std::chrono::milliseconds lookupLimit_;
  // Each service's manually set servers from before the override; an empty list means none were
  // set. Taken under the tunnel's lock, never around it.
  std::mutex savedDNSMu_;
  std::map<std::string, std::vector<std::string>> savedDNS_;
  // The servers the override last set, which are never the network's own.
  std::vector<std::string> overrideDNS_;
};

}  // namespace tunnel
