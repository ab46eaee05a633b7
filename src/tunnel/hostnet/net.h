// Machine-level network work of a session: finding the physical gateway, noticing another VPN,
// addresses and routes of the tunnel interface, and the system DNS override. Every system tool
// runs through base::run (bare name, explicit arguments, 10-second limit, one log line).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace tunnel {

inline constexpr char kTunIP[] = "10.66.66.2";
inline constexpr char kTunPeer[] = "10.66.66.1";
inline constexpr char kTunMask[] = "255.255.255.0";
// Together more specific than the default route, which stays untouched; always in this order.
inline constexpr const char* kHalfDefaults[] = {"0.0.0.0/1", "128.0.0.0/1"};

// What was applied for a session, so that exactly that can be reverted. An empty ifName means
// nothing was applied.
struct NetConfig {
  std::string ifName;
  std::string tunIP;
  std::string tunPeer;
  std::string mask;  // recorded only: the interface is configured point-to-point
  int mtu = 0;
  std::vector<std::string> dns;
  std::vector<std::string> serverIPs;  // dotted IPv4, resolver order
  std::string physGW;  // empty for a point-to-point default route (`default dev ppp0`)
  std::string physIf;
};

struct Gateway {
  std::string gateway;  // empty for a point-to-point link: routes name only the interface
  std::string ifName;
  bool operator==(const Gateway&) const = default;
};

class Network {
 public:
  virtual ~Network() = default;

  // The interface of another VPN that holds the default route, or an empty text.
  virtual std::string detectOtherVPN() = 0;
  // The physical default gateway and its interface; a default route without a gateway
  // (point-to-point) gives its interface and an empty gateway.
  virtual base::Result<Gateway> defaultGateway() = 0;
  // The networks of an interface's addresses ("10.0.0.0/24"); none when they cannot be read.
  virtual std::vector<std::string> localNetworks(const std::string& ifName) = 0;
  // Addresses, pinned server routes, half-default routes, then the DNS override; stops at the
  // first failure.
  virtual base::Status applyNetwork(const NetConfig& c) = 0;
  // Runs every undo step whatever the results; failures are only logged.
  virtual void revertNetwork(const NetConfig& c) = 0;

  // Whether every server route of `c` is in place through its gateway and interface (a link
  // that went down takes its routes with it).
  virtual bool pinned(const NetConfig& c) = 0;
  // Moves the session from the physical network of `from` to that of `to` (same device and
  // servers): the server routes, and wherever the DNS override belongs to the physical network,
  // the override too. The old routes go first; their failures are only logged.
  virtual base::Status moveNetwork(const NetConfig& from, const NetConfig& to) = 0;
  // Puts the DNS override of `c` back if something rewrote it while connected; cheap enough to
  // call every second (no tool runs while the override is in place). Gives whether it did.
  virtual base::Result<bool> keepDNS(const NetConfig& c) = 0;

  // The network's own resolver (IPv4, not on this machine) as the machine uses it now, before
  // the DNS override; empty when there is none or the platform cannot tell.
  virtual std::string networkResolver() { return ""; }

  // Called with the saved resolver state (this network's own text) after it is read and before
  // the override changes anything; an error stops the override and fails applyNetwork.
  using DNSSaveHook = std::function<base::Status(const std::string& savedDNS)>;
  void setDNSSaveHook(DNSSaveHook hook) { saveHook_ = std::move(hook); }
  // Takes back a saved resolver state written by an earlier process, so that the next
  // revertNetwork restores it.
  virtual void loadSavedDNS(const std::string& savedDNS) = 0;
  // The physical network's own DNS servers (IPv4 literals, none on loopback: a socket bound to
  // the physical interface cannot reach those): those of a saved resolver state, or where the
  // state names none, those the system keeps for the physical interface `physIf`. Empty when
  // neither says.
  virtual std::vector<std::string> savedResolvers(const std::string& savedDNS,
                                                  const std::string& physIf) {
    (void)savedDNS;
    (void)physIf;
    return {};
  }

 protected:
  base::Status journalDNS(const std::string& savedDNS) {
    return saveHook_ ? saveHook_(savedDNS) : base::ok();
  }

 private:
  DNSSaveHook saveHook_;
};

inline constexpr char kNoPhysicalGateway[] =
    "no physical default gateway found (another VPN active?)";

// The error Up returns when another VPN holds the default route. It changes nothing; the page
// recognises it by the words "другой активный VPN".
base::Error takeOverOtherVPN(const std::string& ifName);

// Looks a host name up; gives every address in the resolver's order as text, both families.
using Lookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
// The system resolver (getaddrinfo).
base::Result<std::vector<std::string>> systemLookup(const std::string& host);

// The server's IPv4 addresses: a literal as is (no lookup), else the resolver's IPv4 answers in
// order, duplicates kept.
base::Result<std::vector<std::string>> resolveServerIPs(const std::string& host,
                                                        const Lookup& lookup);

// At most this many of the resolver's addresses are pinned and let through the kill switch.
inline constexpr size_t kMaxServerIPs = 8;

// Which of the resolver's answers may be taken as the server: an answer can be spoofed before
// the tunnel is up, and every address kept is routed outside the tunnel. Loopback, link-local,
// multicast, unspecified ("this network", 0.0.0.0/8) and broadcast addresses are dropped, and so
// is any address inside `lanNets` (the physical interface's own networks); the first
// kMaxServerIPs of the rest are kept in order. `dropped` gets each dropped address with why.
struct TrustedIPs {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;  // "192.168.1.5 (local network)"
};
TrustedIPs trustedServerIPs(const std::vector<std::string>& ips,
                            const std::vector<std::string>& lanNets);

// The platform's network (net_linux on Linux, net_darwin on macOS).
std::unique_ptr<Network> newSystemNetwork(base::Logger log = {});

}  // namespace tunnel
