// Tunnel: the helper's one owner of the VPN session. Up brings up engine, TUN device, the two
// packet pumps, addresses, routes and DNS; Down takes all of it down in reverse order. A failed
// Up rolls back whatever it did, so the machine has either the whole configuration or none.
// Before Up changes routes or DNS it writes a journal of the change; New finds the journal of a
// session whose process died and puts the machine back before anything else happens.
// While connected, a watcher thread follows the physical network (tunnel_follow.cc): when the
// default route moves it moves the server's routes and the kill switch after it, and it puts
// back a DNS override that something else rewrote. When the machine wakes from sleep it handles
// the wake like a change of network: the engine lets go of what went stale, the server's routes
// and the firewall are applied again. Where the platform has it, a group of programs started
// outside the tunnel lives as long as the session (outside.h), journalled like the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "tunnel/device/device.h"
#include "session/engine.h"
#include "tunnel/hostnet/firewall.h"
#include "tunnel/session/journal.h"
#include "tunnel/hostnet/net.h"
#include "tunnel/hostnet/net_watch.h"
#include "tunnel/hostnet/network_state.h"
#include "tunnel/hostnet/outside.h"
#include "session/params.h"
#include "tunnel/hostnet/wake_watch.h"
#include "tunnel/session/pumps.h"

namespace tunnel {

// The tunnel state: exactly one of the three texts below.
using State = std::string_view;
inline constexpr State StateDisconnected = "disconnected";
inline constexpr State StateConnecting = "connecting";
inline constexpr State StateConnected = "connected";

inline constexpr int kDefaultMTU = 1280;
inline const std::vector<std::string>& defaultDNS() {
  static const std::vector<std::string> dns = {"1.1.1.1", "8.8.8.8"};
  return dns;
}

struct Counters {
  uint64_t rxBytes = 0;  // IP bytes written to the device: received from the far side
  uint64_t txBytes = 0;  // IP bytes read from the device and handed to the engine: sent
};

// The detail of an error for a request that needs a connected session.
struct NotUp {};

class Tunnel {
 public:
  struct Deps {
    std::shared_ptr<session::Engine> engine;
    DeviceFactory createDevice;        // empty: the platform's TUN device
    std::shared_ptr<Network> network;  // null: the platform's network
    Lookup lookup;                     // empty: the system resolver
    base::Logger log;                  // empty: standard error
    std::string stateDir;              // empty: defaultStateDir(); holds the crash journal
    std::shared_ptr<Firewall> firewall;  // null: the platform's firewall (the kill switch)
    NetWatchFactory newWatch;            // empty: the platform's network watch
    WakeWatchFactory newWakeWatch;       // empty: the platform's wake watch
    // The session the helper is about to restore (the wish to stay connected). With its kill
    // switch on, the firewall rules of a session the journal lists are loaded again and kept,
    // instead of being removed, until a bring-up replaces them or a Down releases them.
    std::optional<session::Params> restore;
    // Apps outside the tunnel (outside.h); null: the feature is off (tests, and platforms
    // without it). The helper passes the platform's.
    std::shared_ptr<OutsideApps> outside;
  };

  static std::unique_ptr<Tunnel> New(Deps deps);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  base::Status Up(const session::Params& p);
  // Up for a session the helper restores by itself. When it fails with the record's kill switch
  // on, the firewall rules stay in place (held: nothing leaves while the bring-up is retried);
  // a failed Up, a Down or a session without the kill switch releases them.
  base::Status Restore(const session::Params& p);
  void Down();
  // Down for a helper that stops while the session is to be restored by the next one: the kill
  // switch's rules (the session's, or held ones) stay, journalled, so nothing leaves meanwhile.
  // Destroying a tunnel that holds rules keeps holding them too.
  void Suspend();
  tunnel::State State();
  // When the session reached "connected"; the zero time point otherwise.
  std::chrono::system_clock::time_point Since();
  // The engine's statistics text while it runs, else empty. Takes no lock of the tunnel.
  std::string Stats();
  // Lock-free reads of the byte counters.
  tunnel::Counters Counters();
  // Replaces the running session's bypass rules (session::Engine::SetBypass). Refused with the
  // detail NotUp while the session is not connected.
  base::Status SetBypass(const session::Bypass& rules);
  // Puts the process `pid` into the group of apps outside the tunnel. Refused with the detail
  // NotUp while the session is not connected; an error when the feature is off.
  base::Status AdmitOutside(int64_t pid);
  // The kill switch's rules are in place but the engine has stopped, so nothing gets through:
  // the user should know, and may disconnect. Also while the rules are held for a session to
  // restore.
  bool Blocked();
  // The network under the session as the watcher last saw it; lock-free. kUp while disconnected.
  NetworkState NetState() const { return netState_.load(std::memory_order_relaxed); }
  void setNetState(NetworkState s) { netState_.store(s, std::memory_order_relaxed); }

 private:
  explicit Tunnel(Deps deps);

  // With `hold`, firewall rules this session (or a dead one) put in place stay, journalled.
  void downLocked(bool hold = false);
  // Reverts what a journal left by an earlier process lists, then removes the journal.
  void recoverJournal();
  // The outside apps' group a dead session left, when it names one.
  void removeOutsideGroup(const std::string& group);
  base::Status upLocked(const session::Params& p);

  // The watcher thread (tunnel_follow.cc). It takes mu_ for each round of work; downLocked stops
  // it while holding mu_, so it never waits for mu_ without looking at its stop flag.
  void startWatchLocked();
  void stopWatchLocked();
  void watchLoop(NetWatch& watch, const std::atomic<bool>& stop);
  // Moves the session after the physical default route when it changed or lost the server's
  // routes; waits while there is none.
  // With `again`, also when nothing moved: the server's routes and the firewall are applied
  // once more, quietly unless that fails (after a wake).
  void followLocked(bool again = false);
  void keepDNSLocked();
  // The machine woke: the engine drops what went stale, then followLocked(true).
  void wokeLocked(std::chrono::nanoseconds slept);
  // Hands the network's own resolvers to the engine, and first to a firewall that lets the
  // engine's DNS out to them by address (loading its rules again when they changed).
  void useNetworkResolversLocked(const std::vector<std::string>& resolvers);

  Deps deps_;
  Journal journal_;

  std::timed_mutex mu_;
  std::shared_ptr<Device> dev_;
  NetConfig netCfg_;
  // What the journal says of this session; every write of it goes out whole. Its `firewall`
  // says whether this session's firewall rules were applied (or were about to be).
  JournalRecord record_;
  // Firewall rules kept in place with no session up (Restore), and the journal that lists them.
  bool held_ = false;
  JournalRecord heldRecord_;
  bool killSwitchOn_ = false;
  // The firewall's rules of this session, applied again when the physical network changes.
  FirewallConfig fwCfg_;
  // The network's own resolvers the engine was last given, and whether the bypass rules in
  // force send any name direct (only then is DNS let out to them).
  std::vector<std::string> networkResolvers_;
  bool bypassNames_ = false;
  bool bypassDirect_ = false;  // and whether they send anything direct
  // Set when a DNS override read the resolvers (a move that put the override on another
  // network's service did; the move then need not read them again).
  bool resolversRead_ = false;
  // The routing of apps outside the tunnel, moved with the physical network.
  OutsideConfig outsideCfg_;
  std::shared_ptr<NetWatch> watch_;
  std::shared_ptr<WakeWatch> wakeWatch_;  // null when the platform has none
  std::shared_ptr<std::atomic<bool>> watchStop_;
  std::thread watcher_;
  std::string lastDNSError_;  // logged once until it changes
  // Raised once to end both pumps; null while no pumps exist.
  std::shared_ptr<std::atomic<bool>> stopPumps_;
  // The running pumps; downLocked waits for them before it stops the engine.
  Pumps pumps_;
  tunnel::State state_ = StateDisconnected;
  std::chrono::system_clock::time_point started_{};

  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<uint64_t> txBytes_{0};
  std::atomic<NetworkState> netState_{NetworkState::kUp};
};

}  // namespace tunnel
