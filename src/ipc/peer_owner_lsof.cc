#include <charconv>

#include "ipc/peer_owner.h"

namespace ipc {

base::Result<std::vector<uint32_t>> parseLsofOwners(std::string_view text) {
  std::vector<uint32_t> owners;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] != 'u') continue;
    std::string_view digits = line.substr(1);
    uint32_t uid = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return base::Error("socket owner: lsof: bad uid " + std::string(line));
    }
    owners.push_back(uid);
  }
  return owners;
}

}  // namespace ipc
