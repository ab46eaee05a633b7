// The connect record: everything one session needs to know about the server and the machine-side
// settings. The GUI's controller builds it, the helper's control server decodes it from JSON and
// checks it once (ipc/records.h: decodeParams, checkParams), and the tunnel and the engine are
// handed the checked record by const reference; neither copies it into a record of its own nor
// checks it again.
//
// A plain value: no threads, no I/O.
#pragma once

#include <string>
#include <vector>

namespace session {

// The sites and networks whose flows leave the machine directly instead of through the server,
// as the GUI sends them: "domains" and "networks" go direct, "tunnel_domains" and
// "tunnel_networks" stay in the tunnel even where a direct entry would match. Domains are name
// suffixes matched on label boundaries; networks are IPv4 CIDR networks ("10.0.0.0/8", or an
// address alone for /32). All empty: nothing bypasses the tunnel. bypass/rule_set.h checks the
// entries and makes the form the engine decides with.
struct Bypass {
  std::vector<std::string> domains;         // "domains"
  std::vector<std::string> networks;        // "networks"
  std::vector<std::string> tunnelDomains;   // "tunnel_domains"
  std::vector<std::string> tunnelNetworks;  // "tunnel_networks"

  bool empty() const {
    return domains.empty() && networks.empty() && tunnelDomains.empty() && tunnelNetworks.empty();
  }
  bool operator==(const Bypass&) const = default;
};

// Every field has a default, so a record may be written with the leading fields alone.
struct Params {
  std::string host{};        // "host": the server's host name or IPv4 literal
  int port = 0;              // "port": the server's TCP port, 1 to 65535
  std::string uuid{};        // "uuid": the client's identity, text form
  std::string publicKey{};   // "public_key": the server's public key, URL-safe base64, no padding
  std::string shortID{};     // "short_id": the short id, hexadecimal
  std::string serverName{};  // "server_name": the TLS server name to present
  int mtu = 0;               // "mtu": the interface MTU; below 1 means 1280
  std::vector<std::string> dns{};  // "dns": the system's DNS servers while connected; empty means
                                   // the defaults; IP literals only
  bool adBlock = false;     // "ad_block": the engine blocks advertising and tracking domains
  bool killSwitch = false;  // "kill_switch": firewall rules hold traffic while the tunnel is down
  bool allowLAN = false;    // "allow_lan": with the kill switch, the local network stays reachable
  Bypass bypass{};          // "bypass", optional: what leaves directly; absent, nothing does
  // "stay_connected", optional: the helper keeps this record and brings the session up again
  // when it starts (after a crash, a restart, a reboot) until a disconnect clears the wish.
  bool stayConnected = false;

  bool operator==(const Params&) const = default;
};

}  // namespace session
