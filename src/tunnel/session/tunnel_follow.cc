// The tunnel following the physical network while connected. A watcher thread sleeps on the
// platform's network watch; after a change it looks at the physical default route and, when it
// moved to another gateway or interface or took the server's routes with it (a link that went
// down and up), moves the session there: journal, server routes, kill-switch rules, the
// engine's interface. With no physical default route the session waits, the half-default
// routes and the kill switch keep holding, and it resumes when one comes back. Once a second it
// also makes sure the DNS override is still in place, and asks the wake watch whether the
// machine slept: a wake is handled like a change that moved nothing (the link may well be the
// same), with one log line.
#include "base/format.h"
#include "tunnel/session/tunnel.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// How often the DNS override is looked at, and a failed move tried again.
constexpr auto kTick = 1000ms;
// The messages of one change (a link going down takes its addresses and routes with it) come
// in a burst: the change is looked at once the watch has been quiet this long, or at the latest
// after kSettleAtMost.
constexpr auto kSettle = 300ms;
constexpr auto kSettleAtMost = 2s;

std::string describe(const Gateway& g) {
  if (g.gateway.empty()) return base::cat("dev ", g.ifName, " (point-to-point)");
  return base::cat(g.gateway, " dev ", g.ifName);
}

}  // namespace

void Tunnel::startWatchLocked() {
  auto made = deps_.newWatch();
  if (!made.ok()) {
    deps_.log(base::cat("net: cannot watch the network (", made.error().message(),
                        ") — a change of network will need a reconnect"));
    return;
  }
  watch_ = std::shared_ptr<NetWatch>(std::move(*made));
  if (auto wake = deps_.newWakeWatch(); wake.ok()) {
    wakeWatch_ = std::shared_ptr<WakeWatch>(std::move(*wake));
  } else {
    deps_.log(base::cat("net: cannot watch for the machine's wake (", wake.error().message(), ")"));
  }
  watchStop_ = std::make_shared<std::atomic<bool>>(false);
  watcher_ = std::thread([this, w = watch_, stop = watchStop_] { watchLoop(*w, *stop); });
}

void Tunnel::stopWatchLocked() {
  if (!watcher_.joinable()) return;
  watchStop_->store(true);
  watch_->Stop();
  watcher_.join();
  watch_.reset();
  wakeWatch_.reset();
  watchStop_.reset();
  lastDNSError_.clear();
}

void Tunnel::watchLoop(NetWatch& watch, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const bool changed = watch.Wait(kTick);
    if (changed) {
      const auto until = std::chrono::steady_clock::now() + kSettleAtMost;
      while (!stop.load() && std::chrono::steady_clock::now() < until && watch.Wait(kSettle)) {
      }
    }
    // downLocked holds mu_ while it waits for this thread: never wait for mu_ without looking
    // at the stop flag.
    bool locked = false;
    while (!stop.load() && !(locked = mu_.try_lock_for(50ms))) {
    }
    if (!locked) return;
    std::lock_guard<std::timed_mutex> lock(mu_, std::adopt_lock);
    if (stop.load() || state_ != StateConnected) return;
    std::chrono::nanoseconds slept{};
    if (wakeWatch_ && wakeWatch_->Woke(&slept)) {
      wokeLocked(slept);
    } else if (changed || NetState() == NetworkState::kRecovering) {
      // Without a network only a change can bring one; a move that failed is tried again.
      followLocked();
    }
    keepDNSLocked();
  }
}

void Tunnel::wokeLocked(std::chrono::nanoseconds slept) {
  // The server's record says "recovering" before anyone reads the line.
  deps_.engine->Woke();
  deps_.log(base::cat(
      "net: the machine woke",
      slept > std::chrono::nanoseconds::zero()
          ? base::cat(" after ",
                      base::formatDuration(std::chrono::round<std::chrono::seconds>(slept)),
                      " asleep")
          : std::string(),
      " — streams made ahead closed, the server's routes and the firewall applied again"));
  followLocked(true);
}

void Tunnel::followLocked(bool again) {
  const Gateway was{netCfg_.physGW, netCfg_.physIf};
  auto gw = deps_.network->defaultGateway();
  if (!gw.ok()) {
    if (NetState() != NetworkState::kNone) {
      deps_.log(base::cat("net: no physical default route (was ", describe(was),
                          ") — the session waits, the kill switch holds"));
      setNetState(NetworkState::kNone);
    }
    return;
  }
  if (*gw == was && again) {
    setNetState(NetworkState::kRecovering);
    resolversRead_ = false;
    base::Status st = deps_.network->moveNetwork(netCfg_, netCfg_);
    if (st.ok() && deps_.outside) st = deps_.outside->move(outsideCfg_);
    if (st.ok() && record_.firewall) {
      if (auto fw = deps_.firewall->apply(fwCfg_); !fw.ok()) {
        st = base::Error::Wrap(fwCfg_.killSwitch ? "kill switch" : "leak guards", fw.error());
      }
    }
    if (!st.ok()) {
      // Left recovering: the next round tries the move again.
      deps_.log(base::cat("net: applying the session again failed, trying again: ",
                          st.error().message()));
      return;
    }
    // The same gateway may well be another network's (a sleep can end on another Wi-Fi).
    if (!resolversRead_) {
      useNetworkResolversLocked(deps_.network->savedResolvers(record_.savedDNS, netCfg_.physIf));
    }
    setNetState(NetworkState::kUp);
    return;
  }
  if (*gw == was && deps_.network->pinned(netCfg_)) {
    if (NetState() != NetworkState::kUp) {
      deps_.log(base::cat("net: physical default route ", describe(*gw), " — the session goes on"));
      setNetState(NetworkState::kUp);
    }
    return;
  }

  setNetState(NetworkState::kRecovering);
  deps_.log(base::cat("net: physical default route ", describe(*gw), " (was ", describe(was),
                      ") — moving the server's routes and the firewall"));
  NetConfig next = netCfg_;
  next.physGW = gw->gateway;
  next.physIf = gw->ifName;
  // The journal lists the new routes before they exist, as Up does.
  record_.cfg = next;
  if (auto st = journal_.Write(record_); !st.ok()) deps_.log(base::cat("tunnel: ", st.error().message()));
  // Before the move: a DNS override put on the new network's service during it may load the
  // firewall already.
  fwCfg_.physIf = next.physIf;
  resolversRead_ = false;
  base::Status moved = deps_.network->moveNetwork(netCfg_, next);
  netCfg_ = next;
  if (moved.ok() && deps_.outside) {
    outsideCfg_.physGW = next.physGW;
    outsideCfg_.physIf = next.physIf;
    moved = deps_.outside->move(outsideCfg_);
  }
  if (moved.ok() && record_.firewall) {
    // Also on the same interface: a new address means another local network.
    if (auto st = deps_.firewall->apply(fwCfg_); !st.ok()) {
      moved = base::Error::Wrap(fwCfg_.killSwitch ? "kill switch" : "leak guards", st.error());
    }
  }
  deps_.engine->SetPhysicalInterface(next.physIf);
  if (!moved.ok()) {
    deps_.log(base::cat("net: moving the session failed, trying again: ", moved.error().message()));
    return;
  }
  // Another network has resolvers of its own (read already where the move put the DNS
  // override on another network service).
  if (!resolversRead_) {
    useNetworkResolversLocked(deps_.network->savedResolvers(record_.savedDNS, next.physIf));
  }
  setNetState(NetworkState::kUp);
  deps_.log(base::cat("net: session moved to ", describe(*gw)));
}

void Tunnel::keepDNSLocked() {
  auto kept = deps_.network->keepDNS(netCfg_);
  if (kept.ok()) {
    lastDNSError_.clear();
    return;
  }
  if (kept.error().message() != lastDNSError_) {
    lastDNSError_ = kept.error().message();
    deps_.log(base::cat("net: putting the DNS override back failed: ", lastDNSError_));
  }
}

}  // namespace tunnel
