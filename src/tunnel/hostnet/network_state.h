// The physical network under a session, as the tunnel's network watcher sees it. The watcher is
// its only writer; the status answer's health reads it.
#pragma once

namespace tunnel {

enum class NetworkState {
  kUp,          // a physical default route exists and the server's routes are pinned on it
  kNone,        // no physical default route: the session waits and the kill switch keeps holding
  kRecovering,  // the physical route changed and the session is moving over to the new one
};

}  // namespace tunnel
