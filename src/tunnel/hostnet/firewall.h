// Firewall: the kill switch. While it is on, the machine's outgoing packets may only go to
// loopback, into the tunnel device, over TCP to the server's port at its pinned addresses, the
// engine's own direct flows (the bypass rules') out of the physical interface and (unless the
// user turned it off) to the local network; DNS outside the tunnel never leaves, but for the
// engine's queries for bypassed names to the network's own resolver. Everything else is dropped
// where it is sent, so an app fails at once instead of leaking.
//
// The rules live in the system's firewall in a table (Linux, nftables) or an anchor (macOS, pf)
// of the helper's own, loaded in one transaction. They are not tied to the helper's process: when
// the helper dies they stay, and traffic stops instead of going out directly, until the user
// disconnects or a restarted helper clears them (the crash journal says that they are there).
//
// Called under the tunnel's lock only; every system tool runs through base::run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "session/direct_gate.h"
#include "session/params.h"

namespace tunnel {

struct FirewallConfig {
  std::string tunIf;                   // the tunnel device: everything may go into it
  std::vector<std::string> serverIPs;  // the server's pinned addresses
  std::string physIf;                  // the physical interface; its networks are the LAN
  bool allowLAN = true;
  // Off: only the leak guards, for a firewall that holds them (see guardsLeaks).
  bool killSwitch = true;
  // The server's TCP port: only TCP to it may reach the server's addresses. 0: any TCP port.
  int serverPort = 0;
  // Non-zero: packets with this mark (apps outside the tunnel, outside.h) may leave on physIf.
  uint32_t outsideMark = 0;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces the helper's rules (if any) with those for `c`, atomically.
  virtual base::Status apply(const FirewallConfig& c) = 0;
  // Removes the helper's rules; nothing happens when there are none. Failures are only logged.
  virtual void remove() = 0;

  // Whether this firewall also keeps IPv6 and DNS from leaking beside the tunnel while the kill
  // switch is off, with rules that refuse those packets at once on the physical interface. On
  // macOS it does: routes alone cannot keep a query to a resolver on the local network inside
  // the tunnel. On Linux the network's routes and rules do it.
  virtual bool guardsLeaks() const { return false; }

  // The reference this firewall holds on the system's packet filter being on, as text that a
  // later process can release (macOS: the token `pfctl -E` printed); empty when it holds none.
  virtual std::string reference() const { return ""; }
  // Takes over the reference of a process that died holding it, so that remove() releases it.
  virtual void adoptReference(const std::string& /*ref*/) {}

  // The engine's direct flows (the ones the bypass rules send past the server). Where the
  // firewall tells them by the mark their sockets carry (Linux) there is nothing to do here: no
  // gate, and the lists are not needed. Where it cannot (macOS: pf has no socket marks) it lets
  // them out by destination: the gate is what the engine asks before each direct dial while the
  // kill switch is on, and the bypass rules in force and the network's own resolvers (which
  // DNS for bypassed names goes to) are what the next apply() loads.
  virtual std::shared_ptr<session::DirectGate> directGate() { return nullptr; }
  virtual base::Status setBypass(const session::Bypass& rules) {
    (void)rules;
    return base::ok();
  }
  virtual void setNetworkResolvers(const std::vector<std::string>& servers) { (void)servers; }
};

// The network of an interface address as "network/prefix" with the host bits cleared, e.g.
// ("10.0.0.7", 24) -> "10.0.0.0/24"; nothing for a text that is not an address or a prefix out
// of range.
std::optional<std::string> networkOf(std::string_view address, int prefixLen);

// The platform's firewall (firewall_linux, firewall_darwin); `stateDir` holds the rule file.
std::unique_ptr<Firewall> newSystemFirewall(base::Logger log, std::string stateDir);

}  // namespace tunnel
