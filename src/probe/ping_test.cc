#include "probe/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "close_on_exec.h"
#include "status_assertions.h"

namespace probe {
namespace {

// A listening socket on a loopback address (v4 or v6) with a port the system picks; closed with
// the object. With `listening` false the port is bound but refuses connections.
class Listener {
 public:
  Listener(int family, bool listening) {
    fd_ = testsupport::cloexecSocket(family, SOCK_STREAM);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          (!listening || ::listen(fd_, 8) == 0) &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

TEST(Ping, AConnectionThatStandsGivesItsTimeInWholeMilliseconds) {
  Listener v4(AF_INET, true);
  ASSERT_OK(v4);
  int64_t ms = Ping("127.0.0.1", v4.port(), 2000);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 2000);
}

TEST(Ping, AnIPv6LiteralIsDialledAsIs) {
  Listener v6(AF_INET6, true);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_GE(Ping("::1", v6.port(), 2000), 0);
}

TEST(Ping, AHostNameIsResolvedFirst) {
  Listener v4(AF_INET, true);
  ASSERT_OK(v4);
  // "localhost" comes from the hosts file, so no DNS server is asked.
  EXPECT_GE(Ping("localhost", v4.port(), 2000), 0);
}

TEST(Ping, EveryFailureIsMinusOne) {
  Listener closed(AF_INET, false);  // bound, not listening: connections are refused at once
  ASSERT_OK(closed);
  struct Case {
    const char* what;
    std::string host;
    int port;
    int limit;
  } cases[] = {
      {"refused", "127.0.0.1", closed.port(), 2000},
      {"port out of range", "127.0.0.1", 70000, 2000},
      {"no time at all", "127.0.0.1", closed.port(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Ping(c.host, c.port, c.limit), -1) << c.what;
}

}  // namespace
}  // namespace probe
