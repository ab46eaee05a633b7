// The one check of a connect record, where it enters the helper (the control server's
// "/connect"). Pure: no threads, no I/O.
#pragma once

#include <optional>
#include <string>

#include "session/params.h"

namespace ipc {

// Why the helper refuses a decoded connect record, with the status of its answer.
struct Refusal {
  int status = 400;
  std::string message;
};

// Every check of a connect record, made once, where it enters the helper; the tunnel and the
// engine take what passes as it is. In this order:
// - each entry of "dns" must be an IP address literal (they end up as arguments of system tools
//   and in resolver files, where a name or stray text has no business): 400 "dns server %q is not
//   an IP address";
// - "port" must be 1 to 65535: 400 "invalid port %d: must be 1 to 65535";
// - the bypass rules must pass checkBypass;
// - the server's identity, key and short id must decode as the engine's dial needs them
//   (vlessmini::parseServerParams): 500 "core start: " and the decoder's message, the text a
//   bring-up has always failed with for such a record.
// Whether the server's address may be routed past the tunnel depends on the machine's networks:
// the tunnel decides that, for a literal as for the addresses of a name.
std::optional<Refusal> checkParams(const session::Params& p);

// The check of bypass rules (the connect record's "bypass", the body of "/bypass"): each entry a
// name or an IPv4 network and the limits of bypass::RuleSet::Build kept, else 400 and the text
// naming the first bad entry.
std::optional<Refusal> checkBypass(const session::Bypass& b);

}  // namespace ipc
