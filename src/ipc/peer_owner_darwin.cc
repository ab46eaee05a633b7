#include <unistd.h>

#include "base/run.h"
#include "ipc/peer_owner.h"

namespace ipc {

// lsof shows a user only the sockets of their own processes, unless the user is root: a
// listener it lists belongs to this user (or, for root, to whoever it names); one it cannot see
// belongs to another user, and on this port that is the root helper.
base::Result<uint32_t> connectionPeerOwner(const std::string&, int, const std::string& peerIP,
                                           int peerPort) {
  base::RunOptions o;
  o.limit = std::chrono::seconds(5);
  o.path = base::kSystemToolPath;
  o.log = [](std::string_view) {};
  auto out = base::run("lsof", {"-nP", "-iTCP@" + peerIP + ":" + std::to_string(peerPort),
                                "-sTCP:LISTEN", "-Fu"}, o);
  // lsof exits with 1 when it lists nothing.
  if (out.err && !out.output.empty()) return base::Error("socket owner: lsof: " + out.output);
  auto owners = parseLsofOwners(out.output);
  if (!owners) return owners.error();
  for (uint32_t uid : *owners) {
    if (uid != 0) return uid;
  }
  if (owners->empty() && ::getuid() == 0) return base::Error("socket owner: no listener");
  return 0u;
}

}  // namespace ipc
