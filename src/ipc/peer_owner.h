// Who owns the helper's end of a loopback connection. The GUI sends its token only to a helper
// that runs as root: before the first request on a connection it asks the system which user
// owns the socket that accepted it, so a port taken over by another local process never sees
// the token.
//
// Linux: the accepting socket of the connection (it inherits its owner from the listener),
// looked up by its exact address pair through sock_diag netlink; the kernel answers with the
// listener on the port when that socket is already gone. macOS: the listener on the
// port, as `lsof` reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ipc {

// The uid that owns the socket at peerIP:peerPort connected to localIP:localPort (our end).
// An error when the system cannot tell.
base::Result<uint32_t> connectionPeerOwner(const std::string& localIP, int localPort,
                                           const std::string& peerIP, int peerPort);

// The owners in `lsof -F u` output ("p<pid>", "u<uid>", "f<fd>" lines): one uid per process
// listed, in order. Lines of other fields are skipped; a malformed uid is an error.
base::Result<std::vector<uint32_t>> parseLsofOwners(std::string_view text);

}  // namespace ipc
