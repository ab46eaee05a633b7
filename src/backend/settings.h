// Where the control plane is: the primary host and the built-in pinned address are fixed when the
// program is built; in a build with QV_DEV_OVERRIDES on (development, the demo, the tests; a
// release build turns it off) the environment may replace them and name a CA file to trust as
// well:
//   QUORVANTIS_API_HOST  the primary control-plane host (a name, optionally with ":port")
//   QUORVANTIS_API_PIN   the built-in pinned entry (an address, or "address|name")
//   QUORVANTIS_CA_FILE   a PEM file of CA certificates trusted besides the system's
#pragma once

#include <cstddef>
#include <string>

namespace backend {

struct Settings {
  std::string primaryHost;
  std::string pinnedAddress;
  std::string caFile;
  // Port used for pinned addresses. Always "443" in the product.
  std::string pinnedPort = "443";
  // A download larger than this is abandoned: no answer may fill the disk.
  size_t maxDownloadBytes = size_t{512} << 20;
};

// The build's values with the environment's overrides applied.
Settings defaultSettings();

}  // namespace backend
