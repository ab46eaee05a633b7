// Whole requests as a local process could send them, through the helper's HTTP server (header
// parsing, the browser and token checks, the body reader and the connect decoder) over a socket
// pair. The tunnel is a fake that changes nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ipc/server.h"
#include "ipc/test_support.h"

namespace {

struct World {
  ipc::testing::FakeTunnel tun;
  std::unique_ptr<ipc::testing::RunningServer> srv;
  World() {
    ipc::ServerTimings t;
    t.headerLimit = std::chrono::milliseconds(200);
    srv = std::make_unique<ipc::testing::RunningServer>(
        tun, "0123456789abcdef0123456789abcdef", 0, true, t);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  int fd = ipc::testing::dialLoopback(world->srv->port());
  if (fd < 0) __builtin_trap();
  ipc::testing::sendAll(fd, std::string(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  (void)ipc::testing::readUntilClose(fd, std::chrono::seconds(2));
  ::close(fd);
  return 0;
}
