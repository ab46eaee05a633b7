// The connect record: everything a session needs to know about the server and the machine-side
// settings. The control protocol decodes it from JSON (its codec lives with the protocol).
#pragma once

#include <string>
#include <vector>

namespace tunnel {

struct Params {
  std::string Host;        // server host name or IPv4 literal
  int Port = 0;            // server TCP port
  std::string UUID;        // client identity, text form
  std::string PublicKey;   // server's public key, URL-safe base64 without padding
  std::string ShortID;     // short id, hexadecimal
  std::string ServerName;  // TLS server name to present
  int MTU = 0;             // interface MTU; below 1 means 1280
  std::vector<std::string> DNS;  // system DNS servers while connected; empty means the defaults
  bool AdBlock = false;    // engine-side ad and tracker blocking for this session
  bool KillSwitch = false;  // firewall rules that keep traffic in while the tunnel is down
  bool AllowLAN = false;    // with the kill switch: the local network stays reachable
};

}  // namespace tunnel
