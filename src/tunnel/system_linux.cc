#include <cstdlib>
#include <filesystem>

#include "tunnel/firewall_linux.h"
#include "tunnel/journal.h"
#include "tunnel/net.h"
#include "tunnel/net_linux.h"

namespace tunnel {

std::unique_ptr<Network> newSystemNetwork(base::Logger log) {
  LinuxNetOptions opts;
  opts.log = std::move(log);
  // The helper runs as root: its tools come from the system's folders, whatever PATH it inherited.
  opts.toolPath = base::kSystemToolPath;
  return std::make_unique<LinuxNetwork>(std::move(opts));
}

std::unique_ptr<Firewall> newSystemFirewall(base::Logger log, std::string stateDir) {
  return std::make_unique<NftFirewall>(std::move(log), std::move(stateDir), base::kSystemToolPath);
}

std::string defaultStateDir() {
  const char* dir = std::getenv("QUORVANTIS_STATE_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/var/lib/quorvantis";
}

std::string networkWorld() {
  // "net:[4026531840]": the same text for every process of one network namespace.
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  return ec ? std::string() : link.string();
}

}  // namespace tunnel
