// Whole requests as a local process could send them, through the helper's HTTP server (header
// parsing, the browser and token checks, the body reader and the connect decoder) over a socket
// pair. The tunnel is a fake that changes nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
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
    srv = std::make_unique<ipc::testing::RunningServer>(tun, "0123456789abcdef0123456789abcdef", 0,
                                                        true, t);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  // Tens of thousands of connections a run: a refused connect may be the loopback's ports running
  // short for a moment, so a few tries before the server counts as gone.
  int fd = -1;
  for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
    fd = ipc::testing::dialLoopback(world->srv->port());
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) __builtin_trap();
  ipc::testing::sendAll(fd, std::string(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  (void)ipc::testing::readUntilClose(fd, std::chrono::seconds(2));
  // Closed with a reset, so no connection of ours lingers in TIME_WAIT holding a port.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
  return 0;
}
