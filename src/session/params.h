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

struct Params {
  std::string host;        // "host": the server's host name or IPv4 literal
  int port = 0;            // "port": the server's TCP port, 1 to 65535
  std::string uuid;        // "uuid": the client's identity, text form
  std::string publicKey;   // "public_key": the server's public key, URL-safe base64, no padding
  std::string shortID;     // "short_id": the short id, hexadecimal
  std::string serverName;  // "server_name": the TLS server name to present
  int mtu = 0;             // "mtu": the interface MTU; below 1 means 1280
  std::vector<std::string> dns;  // "dns": the system's DNS servers while connected; empty means the
                                 // defaults; IP literals only
  bool adBlock = false;     // "ad_block": the engine blocks advertising and tracking domains
  bool killSwitch = false;  // "kill_switch": firewall rules hold traffic while the tunnel is down
  bool allowLAN = false;    // "allow_lan": with the kill switch, the local network stays reachable

  bool operator==(const Params&) const = default;
};

}  // namespace session
