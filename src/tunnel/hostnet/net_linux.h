// The Linux network work with iproute2: addresses and routes through `ip` (routes_linux.cc), the
// DNS override (dns_linux.cc) per link with `resolvectl` when systemd-resolved serves the
// machine's resolv.conf, otherwise by replacing resolv.conf atomically (keeping its search, domain
// and options lines) and putting its exact bytes back afterwards, unless the network has written a
// file of its own since; what it saved goes to the crash journal in the form of saved_dns.h.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run.h"
#include "tunnel/hostnet/net.h"
#include "tunnel/hostnet/saved_dns.h"

namespace tunnel {

struct LinuxNetOptions {
  base::Logger log;  // empty: standard error
  std::string resolvConf = "/etc/resolv.conf";
  // Present while systemd-resolved runs.
  std::string resolvedRunDir = "/run/systemd/resolve";
  // Where `ip` and `resolvectl` are looked for; empty: this process's PATH (tests' fake tools).
  // The helper's own network uses base::kSystemToolPath.
  std::string toolPath;
  // Called before each tool runs and before the resolver file is replaced, with a short name of
  // the step; tests use it to end the process at every point of a bring-up.
  std::function<void(const std::string& step)> beforeStep;
};

class LinuxNetwork : public Network {
 public:
  explicit LinuxNetwork(LinuxNetOptions opts = {});

  std::string detectOtherVPN() override;
  base::Result<Gateway> defaultGateway() override;
  base::Status applyNetwork(const NetConfig& c) override;
  void revertNetwork(const NetConfig& c) override;
  void loadSavedDNS(const std::string& savedDNS) override;
  // The saved resolver files' servers; with systemd-resolved, the physical link's own
  // (`resolvectl dns IFNAME`).
  std::vector<std::string> savedResolvers(const std::string& savedDNS,
                                          const std::string& physIf) override;
  std::vector<std::string> localNetworks(const std::string& ifName) override;
  bool pinned(const NetConfig& c) override;
  base::Status moveNetwork(const NetConfig& from, const NetConfig& to) override;
  // Reads the resolver file only; systemd-resolved keeps the tunnel link's servers itself.
  base::Result<bool> keepDNS(const NetConfig& c) override;
  // The first such nameserver of the resolver file.
  std::string networkResolver() override;

  // DNS override for the session's link; a failure is an error, and the caller reverts.
  base::Status applyDNS(const std::vector<std::string>& dns, const std::string& tunIf);
  void restoreDNS();

  // Whether systemd-resolved answers the machine's queries (resolv.conf points at its stub).
  bool resolvedManagesDNS();

  // What keeps IPv6 and DNS from leaking beside the tunnel (leak_guards_linux.cc): IPv6 routed
  // into the tunnel device, and every query to port 53 that is not for this machine itself
  // routed into it too, even one to a resolver on the local network.
  base::Status applyLeakGuards(const NetConfig& c);
  void revertLeakGuards(const NetConfig& c);

 private:
  // Server routes through the physical gateway (or onto a point-to-point link), each after a
  // delete of the same route left by an earlier session.
  base::Status pin(const NetConfig& c);
  base::RunOutput run(const std::string& name, const std::vector<std::string>& args);

  LinuxNetOptions opts_;
  std::mutex savedDNSMu_;
  std::vector<SavedDNS> savedDNS_;
};

// Interface names that belong to VPNs: tun*, wg*, utun*.
bool isVPNInterface(std::string_view ifName);

}  // namespace tunnel
