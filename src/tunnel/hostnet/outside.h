// Apps outside the tunnel: programs the user starts with `quorvantis --outside -- PROGRAM` run in a
// control group of the helper's own, and everything they send leaves on the physical network as if
// no VPN were up. While a session is connected the group exists, the firewall marks the packets of
// sockets made in it, a policy rule sends marked packets through a routing table of ours whose
// default is the physical gateway, their source address becomes the physical interface's, and
// their DNS goes to the network's own resolver instead of into the tunnel. At disconnect every
// piece goes again, and the programs still in the group are handed back to the group's parent.
//
// The marks, tables and priorities below are this feature's only; nothing else of the helper uses
// them. Called under the tunnel's lock only; every system tool runs through base::run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace tunnel {

// The packet mark of an outside app's packets (also the v1 net_cls class id of its group).
inline constexpr uint32_t kOutsideMark = 0x51760001;
// The routing table of marked packets; its rule has this priority, and the rule that lets them
// use the main table's more specific routes (local networks, the server's pins) one less. Both
// come before the DNS guard's rule, so a marked query is never sent into the tunnel.
inline constexpr int kOutsideTable = 20812;
// The helper's own nftables table for the marks and the address rewrites.
inline constexpr char kOutsideNftFamily[] = "ip";
inline constexpr char kOutsideNftTable[] = "quorvantis_outside";
// The group's folder name below the cgroup parent.
inline constexpr char kOutsideGroupName[] = "quorvantis-outside";

// Where the group lives and how the firewall names it.
struct OutsideGroup {
  std::string dir;      // the group's folder, e.g. /sys/fs/cgroup/quorvantis-outside
  bool v2 = true;       // cgroup v2 (match by path); false: v1 net_cls (match by class id)
  // v2: the group's folder below /sys/fs/cgroup, where the firewall looks groups up
  // ("quorvantis-outside", or "unified/quorvantis-outside" beside v1 controllers)
  std::string path;
  int level = 0;  // v2: the group's depth below the hierarchy's root
};

struct OutsideConfig {
  std::string physGW;  // empty on a point-to-point link
  std::string physIf;
  // The network's own resolver (IPv4), where the apps' port-53 traffic is sent; empty: their
  // queries go to whatever server they asked, outside the tunnel.
  std::string resolver;
};

// The firewall's rules for the group: marks by socket group, the resolver rewrite and the source
// address rewrite, in one table that replaces an older copy of itself.
std::string outsideRuleset(const OutsideGroup& g, const OutsideConfig& c);
// Removes that table whether or not it exists.
std::string outsideRemoval();

// The first IPv4 resolver of a resolv.conf text that is not on this machine; empty when none.
std::string firstNetworkResolver(const std::string& resolvConf);

class OutsideApps {
 public:
  virtual ~OutsideApps() = default;
  // Makes the group, then the firewall's rules and the routing; an error leaves what was made
  // for remove() to take away.
  virtual base::Status apply(const OutsideConfig& c) = 0;
  // The physical network changed: the table's default follows it, and the rewrites too.
  virtual base::Status move(const OutsideConfig& c) = 0;
  // Undoes apply for the group at `groupDir` (from this process or a journal). Its processes go
  // to the parent group first. Failures are only logged.
  virtual void remove(const std::string& groupDir) = 0;
  // Puts the process `pid` (and the threads it has) into the group; its children follow it.
  virtual base::Status admit(int64_t pid) = 0;
  // The group's folder, as the journal records it.
  virtual std::string groupDir() const = 0;
};

// The platform's (Linux: cgroups, nftables, iproute2); null where the platform has none (macOS:
// a network extension would be needed, see docs/outside-apps.md) or no cgroup hierarchy is
// mounted. `stateDir` holds the rule file while it loads.
std::unique_ptr<OutsideApps> newSystemOutsideApps(base::Logger log, const std::string& stateDir);

}  // namespace tunnel
