#include "ipc/loopback_host.h"

#include <algorithm>

#include "base/ip_literal.h"

namespace ipc {

bool isLoopbackIP(std::string_view literal) {
  auto ip = base::parseIPLiteral(literal);
  if (!ip) return false;
  if (literal.find(':') == std::string_view::npos) return ip->v4 && ip->bytes[0] == 127;
  if (ip->v4) return false;
  return std::all_of(ip->bytes.begin(), ip->bytes.end() - 1, [](uint8_t b) { return b == 0; }) &&
         ip->bytes[15] == 1;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return isLoopbackIP(host);
}

}  // namespace ipc
