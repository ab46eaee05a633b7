// The tunnel's ear on the machine's network: it wakes the tunnel when links, addresses or routes
// change, so a session can follow the physical network (a link flap, a new gateway, another
// interface) instead of waiting for the user. Linux listens on rtnetlink (net_watch_linux.cc),
// macOS on the routing socket (net_watch_darwin.cc), whose messages route_messages.h reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"

namespace tunnel {

class NetWatch {
 public:
  virtual ~NetWatch() = default;

  // Blocks until the system reports a change that may move the default route (true), `limit`
  // passes or Stop was called (false). The messages of one change are taken together.
  virtual bool Wait(std::chrono::milliseconds limit) = 0;
  // Ends the current Wait and every later one at once; safe from any thread.
  virtual void Stop() = 0;
};

using NetWatchFactory = std::function<base::Result<std::unique_ptr<NetWatch>>()>;

// The platform's watch.
base::Result<std::unique_ptr<NetWatch>> newSystemNetWatch();

}  // namespace tunnel
