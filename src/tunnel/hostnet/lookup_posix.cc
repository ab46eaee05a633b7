/*
 * Resolves a host name through getaddrinfo and returns the addresses as numeric text, in the order
 * of the result list.
 */
#include <netdb.h>
#include <sys/socket.h>

#include "base/format.h"
#include "base/ip_literal.h"
#include "tunnel/hostnet/net.h"

namespace tunnel {

base::Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // On failure there is no list to free, so returning here leaks nothing.
  if (rc != 0) {
    return base::Error(base::cat("lookup ", host, ": ", ::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST formats either family without a reverse lookup. An entry that cannot be
    // formatted or parsed is skipped, so a successful result may still be empty.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      if (auto ip = base::canonicalIP(buf)) out.push_back(*ip);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace tunnel
