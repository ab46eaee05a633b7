// Name resolution with a time limit, for the probe.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

namespace probe {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// TCP addresses of `host` (a name or a literal) and `port`, or null when resolution failed or did
// not finish before `deadline`.
AddrInfoPtr resolveBefore(const std::string& host, int port,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace probe
