#include "ipc/ip_literal.h"

#include <arpa/inet.h>

#include <string>

namespace ipc {

std::optional<std::vector<unsigned char>> parseIP(std::string_view text) {
  std::string s(text);  // inet_pton needs a terminated string; an embedded NUL must not pass
  if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

bool isLoopbackIP(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    for (size_t i = 0; i < 15; ++i) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

}  // namespace ipc
