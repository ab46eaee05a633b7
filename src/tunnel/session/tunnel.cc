#include "tunnel/session/tunnel.h"

#include <algorithm>

#include "base/format.h"
#include "base/ip_literal.h"

namespace tunnel {

namespace {

std::string stateDirOf(const std::string& dir) { return dir.empty() ? defaultStateDir() : dir; }

}  // namespace

std::unique_ptr<Tunnel> Tunnel::New(Deps deps) {
  std::unique_ptr<Tunnel> t(new Tunnel(std::move(deps)));
  t->recoverJournal();
  return t;
}

Tunnel::Tunnel(Deps deps) : deps_(std::move(deps)), journal_(stateDirOf(deps_.stateDir)) {
  if (!deps_.createDevice) deps_.createDevice = createTUN;
  if (!deps_.log) deps_.log = base::stderrLogger();
  if (!deps_.network) deps_.network = newSystemNetwork(deps_.log);
  if (!deps_.lookup) deps_.lookup = systemLookup;
  if (!deps_.firewall) deps_.firewall = newSystemFirewall(deps_.log, stateDirOf(deps_.stateDir));
  if (!deps_.newWatch) deps_.newWatch = newSystemNetWatch;
  if (!deps_.newWakeWatch) deps_.newWakeWatch = newSystemWakeWatch;
}

void Tunnel::removeOutsideGroup(const std::string& group) {
  if (group.empty()) return;
  if (deps_.outside) {
    deps_.log(base::cat("tunnel: removing the outside apps' group ", group));
    deps_.outside->remove(group);
  } else {
    deps_.log(base::cat("tunnel: the outside apps' group ", group,
                        " is left: this helper has no outside apps"));
  }
}

void Tunnel::recoverJournal() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  auto found = journal_.Read();
  if (!found.ok()) {
    // Nothing in it can be trusted; keeping it would only repeat this line at every start.
    deps_.log(base::cat("tunnel: journal unreadable, removed: ", found.error().message()));
    (void)journal_.Remove();
    return;
  }
  if (!*found) return;
  const JournalRecord& r = **found;
  // A helper in another network namespace (a test's, a container's) made that session: its
  // routes and resolver file are not this world's, and reverting them here would harm this one.
  if (const std::string here = networkWorld(); !r.netns.empty() && r.netns != here) {
    deps_.log(base::cat("tunnel: the journal ", journal_.path(), " belongs to network namespace ",
                        r.netns, ", not this one (", here, ") — left for its own helper"));
    return;
  }
  deps_.log(base::cat("tunnel: reverting an unfinished session from ", journal_.path(),
                      ": device ", r.cfg.ifName, " server routes ",
                      base::formatList(r.cfg.serverIPs), " via ", r.cfg.physGW, " dns ",
                      base::formatList(r.cfg.dns)));
  const std::optional<session::Params>& next = deps_.restore;
  if (r.firewall && next && next->killSwitch) {
    // Loaded again before the routes go: after a crash the rules are still there and are
    // replaced in one transaction; after a reboot they come back before any traffic can leave.
    deps_.firewall->adoptReference(r.firewallRef);
    FirewallConfig fw{r.cfg.ifName, r.cfg.serverIPs, r.cfg.physIf, next->allowLAN, true,
                      next->port};
    if (auto st = deps_.firewall->apply(fw); !st.ok()) {
      deps_.log(base::cat("tunnel: loading the kill switch again failed: ", st.error().message()));
    } else {
      deps_.log("tunnel: kill switch kept for the session to restore");
    }
    deps_.network->loadSavedDNS(r.savedDNS);
    deps_.network->revertNetwork(r.cfg);
    removeOutsideGroup(r.outsideGroup);
    held_ = true;
    heldRecord_ = r;
    heldRecord_.outsideGroup.clear();
    heldRecord_.firewall = true;
    heldRecord_.firewallRef = deps_.firewall->reference();
    if (auto st = journal_.Write(heldRecord_); !st.ok()) {
      deps_.log(base::cat("tunnel: ", st.error().message()));
    }
    deps_.log("tunnel: unfinished session reverted, its firewall rules held");
    return;
  }
  deps_.network->loadSavedDNS(r.savedDNS);
  deps_.network->revertNetwork(r.cfg);
  removeOutsideGroup(r.outsideGroup);
  if (r.firewall) {
    deps_.log("tunnel: removing the firewall rules left by that session");
    deps_.firewall->adoptReference(r.firewallRef);
    deps_.firewall->remove();
  }
  if (auto st = journal_.Remove(); !st.ok()) {
    deps_.log(base::cat("tunnel: ", st.error().message()));
  }
  deps_.log("tunnel: unfinished session reverted");
}

Tunnel::~Tunnel() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  downLocked(/*hold=*/held_);
}

void Tunnel::Suspend() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  downLocked(/*hold=*/killSwitchOn_ || held_);
}

base::Status Tunnel::Up(const session::Params& p) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (state_ != StateDisconnected) downLocked();
  state_ = StateConnecting;
  base::Status st = upLocked(p);
  if (!st.ok()) downLocked();
  return st;
}

base::Status Tunnel::Restore(const session::Params& p) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (state_ != StateDisconnected) downLocked();
  state_ = StateConnecting;
  base::Status st = upLocked(p);
  if (!st.ok()) downLocked(/*hold=*/p.killSwitch);
  return st;
}

base::Status Tunnel::upLocked(const session::Params& p) {
  const int mtu = p.mtu < 1 ? kDefaultMTU : p.mtu;
  const std::vector<std::string> dns = p.dns.empty() ? defaultDNS() : p.dns;
  rxBytes_.store(0);
  txBytes_.store(0);

  // The host comes from the request: quoted, so no text of it can pose as a log line of its own.
  deps_.log(base::cat("tunnel: Up host=", base::quote(p.host), ":", p.port, " mtu=", mtu,
                      " dns=", base::formatList(dns), " adblock=", p.adBlock));

  std::string other = deps_.network->detectOtherVPN();
  if (!other.empty()) {
    state_ = StateDisconnected;
    return takeOverOtherVPN(other);
  }

  auto ips = resolveServerIPs(p.host, deps_.lookup);
  // The held kill switch lets no DNS out: the addresses the dead session used stand in.
  if (!ips.ok() && held_ && !heldRecord_.cfg.serverIPs.empty()) {
    deps_.log(base::cat("tunnel: resolve server ", base::quote(p.host), " failed (",
                        ips.error().message(), "); using the addresses of the held session"));
    ips = heldRecord_.cfg.serverIPs;
  }
  if (!ips.ok()) {
    return base::Error::Wrap(base::cat("resolve server ", base::quote(p.host)), ips.error());
  }
  deps_.log(base::cat("tunnel: server IPs ", base::formatList(*ips)));

  auto gw = deps_.network->defaultGateway();
  if (!gw.ok()) return base::Error::Wrap("find default gateway", gw.error());
  deps_.log(base::cat("tunnel: physical gateway ",
                      gw->gateway.empty() ? "(point-to-point)" : gw->gateway, " via ", gw->ifName));

  // Every address kept is routed past the tunnel. The resolver's answers came from outside the
  // tunnel and may be forged, and a literal is only as good as the record that carried it: either
  // way, only addresses that can be a server out there are taken.
  TrustedIPs trusted = trustedServerIPs(*ips, deps_.network->localNetworks(gw->ifName));
  for (const auto& d : trusted.dropped) deps_.log(base::cat("tunnel: server address dropped: ", d));
  if (trusted.kept.empty()) {
    return base::Error(base::cat("resolve server ", base::quote(p.host),
                                 ": no usable address (every answer is local or reserved)"));
  }
  if (trusted.kept != *ips) {
    *ips = std::move(trusted.kept);
    deps_.log(base::cat("tunnel: server IPs used ", base::formatList(*ips)));
  }

  session::Engine& engine = *deps_.engine;
  engine.SetMTU(mtu);
  base::Status started = engine.Start(p, *ips);
  if (!started.ok()) return base::Error::Wrap("core start", started.error());
  engine.SetAdBlock(p.adBlock);
  engine.SetDNSServers(dns);
  engine.SetPhysicalInterface(gw->ifName);
  // With the kill switch, a firewall that lets direct flows out by destination is asked first.
  engine.SetDirectGate(p.killSwitch ? deps_.firewall->directGate() : nullptr);
  networkResolvers_.clear();
  bypassNames_ = !p.bypass.domains.empty();
  bypassDirect_ = bypassNames_ || !p.bypass.networks.empty();
  deps_.log("tunnel: core started");

  auto dev = deps_.createDevice("utun", mtu);
  if (!dev.ok()) return base::Error::Wrap("create tun", dev.error());
  dev_ = std::shared_ptr<Device>(std::move(*dev));

  auto name = dev_->Name();
  if (!name.ok()) return base::Error::Wrap("tun name", name.error());
  deps_.log(base::cat("tunnel: created ", *name));

  stopPumps_ = std::make_shared<std::atomic<bool>>(false);
  pumps_.start(dev_, mtu, stopPumps_, engine, rxBytes_, txBytes_);

  // Recorded before applying, so a failure halfway through is reverted as well; the journal
  // keeps the same for a process that dies before it can revert.
  NetConfig cfg{*name, kTunIP, kTunPeer, kTunMask, mtu, dns, *ips, gw->gateway, gw->ifName};
  const bool killSwitch = p.killSwitch;
  // Where the firewall holds the leak guards, its rules are there whether or not the kill switch
  // is on; only the kill switch's rules stop everything else.
  const bool firewall = killSwitch || deps_.firewall->guardsLeaks();
  record_ = JournalRecord{cfg, "", firewall, "", networkWorld(), ""};
  // Read before the DNS override replaces it.
  if (deps_.outside) {
    outsideCfg_ = OutsideConfig{gw->gateway, gw->ifName, deps_.network->networkResolver()};
    record_.outsideGroup = deps_.outside->groupDir();
  }
  if (auto st = journal_.Write(record_); !st.ok()) {
    return base::Error::Wrap("write journal", st.error());
  }
  netCfg_ = cfg;
  if (held_ && !firewall) {
    deps_.log("tunnel: releasing the held kill switch: this session has none");
    deps_.firewall->remove();
  }
  // From here the journal lists this session's rules (replacing the held ones when it has any).
  held_ = false;
  heldRecord_ = JournalRecord{};
  if (deps_.outside) {
    deps_.log(base::cat("tunnel: outside apps in ", record_.outsideGroup, ", their DNS to ",
                        outsideCfg_.resolver.empty() ? "(what they ask)" : outsideCfg_.resolver));
    if (auto st = deps_.outside->apply(outsideCfg_); !st.ok()) {
      return base::Error::Wrap("outside apps", st.error());
    }
  }
  // The firewall goes up before the routes, so no packet finds a moment without either.
  if (firewall) {
    if (killSwitch) {
      deps_.log(
          base::cat("tunnel: kill switch on, local network ", p.allowLAN ? "allowed" : "blocked"));
    } else {
      deps_.log("tunnel: IPv6 and DNS guards in the firewall");
    }
    killSwitchOn_ = killSwitch;
    fwCfg_ = FirewallConfig{*name, *ips, gw->ifName, p.allowLAN, killSwitch, p.port,
                            deps_.outside ? kOutsideMark : 0u};
    // The network's resolvers are known once the DNS override has read them.
    deps_.firewall->setNetworkResolvers({});
    if (auto st = deps_.firewall->setBypass(p.bypass); !st.ok()) {
      return base::Error::Wrap("kill switch", st.error());
    }
    base::Status fw = deps_.firewall->apply(fwCfg_);
    // Journaled even after a failure: a reference taken before it must still be released.
    if (std::string ref = deps_.firewall->reference(); ref != record_.firewallRef) {
      record_.firewallRef = ref;
      if (auto st = journal_.Write(record_); !st.ok() && fw.ok()) {
        return base::Error::Wrap("write journal", st.error());
      }
    }
    if (!fw.ok()) return base::Error::Wrap(killSwitch ? "kill switch" : "leak guards", fw.error());
  }
  deps_.network->setDNSSaveHook([this](const std::string& savedDNS) {
    record_.savedDNS = savedDNS;
    // The network's own resolvers, for the names the bypass rules send direct. The journal's
    // configuration names the physical interface this override is for, also during a move.
    const std::vector<std::string> resolvers =
        deps_.network->savedResolvers(savedDNS, record_.cfg.physIf);
    useNetworkResolversLocked(resolvers);
    resolversRead_ = true;
    // And for the outside apps' queries: what the override saved may know better than the
    // resolver file read before it (systemd-resolved keeps the link's servers itself).
    if (deps_.outside && !resolvers.empty() && resolvers.front() != outsideCfg_.resolver) {
      outsideCfg_.resolver = resolvers.front();
      deps_.log(base::cat("tunnel: outside apps' DNS to ", outsideCfg_.resolver));
      if (auto st = deps_.outside->move(outsideCfg_); !st.ok()) {
        deps_.log(base::cat("tunnel: outside apps: ", st.error().message()));
      }
    }
    return journal_.Write(record_);
  });
  // The hook stays for the session: a DNS override put back while connected is journaled too.
  base::Status applied = deps_.network->applyNetwork(netCfg_);
  if (!applied.ok()) return base::Error::Wrap("configure network", applied.error());

  deps_.log("tunnel: network configured — connected");
  state_ = StateConnected;
  started_ = std::chrono::system_clock::now();
  setNetState(NetworkState::kUp);
  startWatchLocked();
  return base::ok();
}

void Tunnel::useNetworkResolversLocked(const std::vector<std::string>& resolvers) {
  std::vector<std::string> usable = resolvers;
  // Where the firewall lets the engine's queries to them out by address, it learns them first
  // (and lets them through only while some name is sent direct).
  deps_.firewall->setNetworkResolvers(resolvers);
  if (record_.firewall && deps_.firewall->directGate() && bypassNames_ &&
      resolvers != networkResolvers_) {
    if (auto st = deps_.firewall->apply(fwCfg_); !st.ok()) {
      // Better the tunnel at once than a wait for an answer the firewall holds back.
      deps_.log(base::cat("tunnel: the network's resolver cannot be let through (",
                          st.error().message(), ") — bypassed names go through the tunnel"));
      deps_.firewall->setNetworkResolvers({});
      usable.clear();
    }
  }
  networkResolvers_ = usable;
  deps_.engine->SetNetworkResolvers(usable);
}

void Tunnel::Down() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  downLocked();
}

void Tunnel::downLocked(bool hold) {
  stopWatchLocked();
  setNetState(NetworkState::kUp);
  if (!netCfg_.ifName.empty()) {
    deps_.network->setDNSSaveHook(nullptr);
    deps_.network->revertNetwork(netCfg_);
    netCfg_ = NetConfig{};
    if (record_.firewall && hold) {
      // Held without a session, the kill switch lets nothing of the engine's out directly.
      if (bypassDirect_ && deps_.firewall->directGate()) {
        deps_.firewall->setNetworkResolvers({});
        base::Status st = deps_.firewall->setBypass({});
        if (st.ok()) st = deps_.firewall->apply(fwCfg_);
        if (!st.ok()) {
          deps_.log(base::cat("tunnel: the held kill switch keeps the direct destinations: ",
                              st.error().message()));
        }
      }
      held_ = true;
      heldRecord_ = record_;
      heldRecord_.firewallRef = deps_.firewall->reference();
      heldRecord_.outsideGroup.clear();  // removed just below
    } else if (record_.firewall) {
      deps_.firewall->remove();
    }
    if (!record_.outsideGroup.empty() && deps_.outside) {
      deps_.outside->remove(record_.outsideGroup);
    }
    killSwitchOn_ = false;
    record_ = JournalRecord{};
    if (!held_) {
      if (auto st = journal_.Remove(); !st.ok()) {
        deps_.log(base::cat("tunnel: ", st.error().message()));
      }
    }
  }
  if (held_ && !hold) {
    deps_.log("tunnel: releasing the kill switch held for the session to restore");
    deps_.firewall->remove();
    held_ = false;
    heldRecord_ = JournalRecord{};
    if (auto st = journal_.Remove(); !st.ok()) {
      deps_.log(base::cat("tunnel: ", st.error().message()));
    }
  } else if (held_) {
    deps_.log("tunnel: kill switch held until the session is back");
    if (auto st = journal_.Write(heldRecord_); !st.ok()) {
      deps_.log(base::cat("tunnel: ", st.error().message()));
    }
  }
  if (stopPumps_) {
    stopPumps_->store(true);
    stopPumps_.reset();
  }
  // Closing the device fails the pump to the stack's read; waiting also cancels its wait for one.
  if (dev_) dev_->Close();
  pumps_.wait();
  dev_.reset();
  // Only now: no pump can still call into the engine.
  deps_.engine->Stop();
  state_ = StateDisconnected;
  started_ = {};
}

tunnel::State Tunnel::State() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  return state_;
}

std::chrono::system_clock::time_point Tunnel::Since() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  return started_;
}

std::string Tunnel::Stats() {
  if (!deps_.engine->IsRunning()) return "";
  return deps_.engine->Stats();
}

bool Tunnel::Blocked() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (held_) return true;
  return killSwitchOn_ && state_ == StateConnected && !deps_.engine->IsRunning();
}

base::Status Tunnel::SetBypass(const session::Bypass& rules) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (state_ != StateConnected) return base::Error::WithDetail("not connected", NotUp{});
  if (auto st = deps_.engine->SetBypass(rules); !st.ok()) {
    return base::Error::Wrap("bypass rules", st.error());
  }
  // A firewall that lets direct flows out by destination takes the new networks at once, and
  // forgets what a narrower rule set no longer sends direct. Its guards let DNS out to the
  // network's resolver only while some name is sent direct.
  const bool names = !rules.domains.empty();
  if (deps_.firewall->directGate()) {
    base::Status st = deps_.firewall->setBypass(rules);
    const bool reload = killSwitchOn_ || (names != bypassNames_ && !networkResolvers_.empty());
    if (st.ok() && record_.firewall && reload) st = deps_.firewall->apply(fwCfg_);
    if (!st.ok()) {
      return base::Error::Wrap(
          killSwitchOn_ ? "bypass rules: kill switch" : "bypass rules: leak guards", st.error());
    }
  }
  bypassNames_ = names;
  bypassDirect_ = names || !rules.networks.empty();
  deps_.log(base::cat("tunnel: bypass rules replaced: ", rules.domains.size(), "+",
                      rules.tunnelDomains.size(), " domains, ", rules.networks.size(), "+",
                      rules.tunnelNetworks.size(), " networks"));
  return base::ok();
}

base::Status Tunnel::AdmitOutside(int64_t pid) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (!deps_.outside) return base::Error("apps outside the tunnel are not available here");
  if (state_ != StateConnected) return base::Error::WithDetail("not connected", NotUp{});
  if (auto st = deps_.outside->admit(pid); !st.ok()) {
    return base::Error::Wrap("outside apps", st.error());
  }
  deps_.log(base::cat("tunnel: process ", pid, " started outside the tunnel"));
  return base::ok();
}

tunnel::Counters Tunnel::Counters() { return {rxBytes_.load(), txBytes_.load()}; }

}  // namespace tunnel
