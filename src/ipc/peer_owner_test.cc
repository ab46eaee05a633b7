#include "ipc/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "ipc/client.h"
#include "ipc/test_support.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedface";

// A loopback listener that answers every connection with a 200 and keeps what it was sent.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = testsupport::cloexecSocket(AF_INET, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = testsupport::cloexecAccept(fd_);
      if (c < 0) continue;
      std::string got = testing::readUntilClose(c, 300ms);
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_ += got;
      }
      if (!got.empty()) {
        testing::sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                            "{\"ok\":true}\n");
      }
      ::close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

TEST(PeerOwnerTest, TheListenersOwnerIsFoundForAConnection) {
  RecordingListener mine;
  ASSERT_NE(mine.port(), 0);
  int c = testing::dialLoopback(mine.port());
  ASSERT_GE(c, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len), 0);
  auto owner = connectionPeerOwner("127.0.0.1", ntohs(local.sin_port), "127.0.0.1", mine.port());
  ::close(c);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, ::getuid());

  // Nothing on the port: an error, never a guess.
  int closedPort = 0;
  {
    RecordingListener gone;
    closedPort = gone.port();
  }
  EXPECT_FALSE(connectionPeerOwner("127.0.0.1", ntohs(local.sin_port), "127.0.0.1", closedPort));
  EXPECT_FALSE(connectionPeerOwner("::1", 1, "127.0.0.1", mine.port()));
}

TEST(PeerOwnerTest, AListenerOfAnotherUserIsReportedAsItsOwner) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: listen, report the port, then wait to be killed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);

  Client c(base::cat("127.0.0.1:", port), kToken);
  c.setTimeLimit(2s);
  auto st = c.Ping();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<ForeignListener>(), nullptr) << st.error().message();
  EXPECT_EQ(st.error().As<ForeignListener>()->uid, 65534u);
}

TEST(PeerOwnerTest, TheClientSendsNothingToAListenerOfAnotherOwner) {
  RecordingListener other;
  ASSERT_NE(other.port(), 0);
  Client c(base::cat("127.0.0.1:", other.port()), kToken);
  c.setTimeLimit(2s);
  c.setRequiredOwner(::getuid() + 1);
  auto st = c.Ping();
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<ForeignListener>(), nullptr) << st.error().message();
  EXPECT_EQ(st.error().As<ForeignListener>()->uid, ::getuid());
  std::this_thread::sleep_for(400ms);  // the listener has read what it will get
  EXPECT_EQ(other.received(), "");

  // The same listener with its owner required: the request goes, token and all.
  c.setRequiredOwner(::getuid());
  ASSERT_TRUE(c.Ping()) << "the recording listener answers 200";
  EXPECT_NE(other.received().find(kToken), std::string::npos);
}

TEST(PeerOwnerTest, LsofOwnersAreReadFromItsFieldOutput) {
  struct Case {
    std::string text;
    std::vector<uint32_t> owners;
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"p412\nu0\nf7\n", {0}, true},
      {"p412\nu0\nf7\np9031\nu501\nf12\nf13\n", {0, 501}, true},
      {"p412\nu501", {501}, true},  // no final line feed
      {"p412\nu\n", {}, false},
      {"p412\nu50x\n", {}, false},
      {"p412\nu99999999999\n", {}, false},
  };
  for (const auto& c : cases) {
    auto got = parseLsofOwners(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.owners) << c.text;
    }
  }
}

}  // namespace
}  // namespace ipc
