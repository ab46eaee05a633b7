// The control channel on a Unix socket: the server makes and checks its folder and replaces only
// a socket nobody answers on; the client sends its token only over a socket in a folder of
// root's to a listener that is root and still is, whoever made the socket.
#include "ipc/unix_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ipc/client.h"
#include "ipc/test_support.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace ipc::testing;

const std::string kToken(48, 'a');
constexpr uid_t kNobody = 65534;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "qv-sock-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
    fs::permissions(path, fs::perms(0755));
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// "/outside" admits the process at the other end of the socket, as the kernel names it, and only
// while a session is up; over TCP there is no such process and nothing is admitted.
TEST(UnixSocketTest, OutsideAdmitsTheCallersOwnProcessOnly) {
  TempFolder t;
  FakeTunnel tun;
  const std::string path = (t.path / "run" / "helper.sock").string();
  RunningServer srv(tun, kToken, 0, true, {}, "unix:" + path);
  ASSERT_TRUE(srv.server().waitReady(5s));
  Client c("unix:" + path, kToken);
  c.setRequiredOwner(::geteuid());
  session::Params p;
  p.host = "vpn.example";
  p.port = 443;
  p.uuid = kUuid;
  p.publicKey = kPublicKey;
  p.shortID = "0a";

  auto idle = c.Outside();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "helper POST /outside: 409 not connected");
  ASSERT_TRUE(c.Connect(p));
  auto in = c.Outside();
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(tun.admitted(), (std::vector<int64_t>{::getpid()}));
  Client wrong("unix:" + path, std::string(48, 'b'));
  wrong.setRequiredOwner(::geteuid());
  EXPECT_FALSE(wrong.Outside());

  FakeTunnel tcpTun;
  RunningServer tcp(tcpTun, kToken, 0, true);
  ASSERT_TRUE(tcp.server().waitReady(5s));
  Client overTCP("127.0.0.1:" + std::to_string(tcp.port()), kToken);
  overTCP.setRequiredOwner(std::nullopt);
  ASSERT_TRUE(overTCP.Connect(p));
  auto refused = overTCP.Outside();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("400 outside apps need the helper's socket"));
  EXPECT_TRUE(tcpTun.admitted().empty());
  EXPECT_EQ(tun.admitted().size(), 1u) << "the wrong token admitted nothing";
}

TEST(UnixSocketTest, TheServerServesOnItsSocketAndLogsWhoAsked) {
  TempFolder t;
  FakeTunnel tun;
  const std::string dir = (t.path / "run").string(), path = dir + "/helper.sock";
  RunningServer srv(tun, kToken, 0, true, {}, "unix:" + path);
  ASSERT_TRUE(srv.server().waitReady(5s));
  // The folder is made for it, and the socket is open to everyone: the token decides.
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  Client c("unix:" + path, kToken);
  c.setRequiredOwner(::geteuid());
  auto ping = c.Ping();
  ASSERT_TRUE(ping) << ping.error().message();
  auto up = c.Connect(session::Params{"vpn.example", 443, kUuid, kPublicKey, "0a", "sni.example", 0, {}, true});
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(c.Disconnect());
  auto logs = srv.logs();
  const std::string uid = std::to_string(::geteuid());
  EXPECT_THAT(logs, ::testing::Contains("ipc: connect from uid " + uid));
  EXPECT_THAT(logs, ::testing::Contains("ipc: disconnect from uid " + uid));
  // A wrong token is still refused on the socket.
  Client wrong("unix:" + path, std::string(48, 'b'));
  wrong.setRequiredOwner(::geteuid());
  auto st403 = wrong.Status();
  ASSERT_FALSE(st403);
  EXPECT_EQ(st403.error().message(), "helper GET /status: 403 forbidden");

  // A second helper finds the first one answering and does not take its socket.
  FakeTunnel tun2;
  auto second = NewServer("unix:" + path, kToken, 0, true, tun2, noSignals({}), [](std::string_view) {});
  auto run = second->Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "listen unix " + path + ": bind " + path + ": address already in use");
  EXPECT_TRUE(c.Ping());
}

TEST(UnixSocketTest, ASocketLeftByAHelperThatIsGoneIsReplaced) {
  TempFolder t;
  const std::string path = (t.path / "helper.sock").string();
  // What a killed helper leaves: the socket file, with nobody listening.
  {
    auto fd = listenUnix(path);
    ASSERT_TRUE(fd) << fd.error().message();
    ::close(*fd);
  }
  ASSERT_TRUE(fs::exists(path));
  FakeTunnel tun;
  RunningServer srv(tun, kToken, 0, true, {}, "unix:" + path);
  ASSERT_TRUE(srv.server().waitReady(5s));
  Client c("unix:" + path, kToken);
  c.setRequiredOwner(::geteuid());
  EXPECT_TRUE(c.Ping());

  // Something that is not a socket is never removed.
  const std::string file = (t.path / "file.sock").string();
  std::ofstream(file) << "x";
  FakeTunnel tun2;
  auto other = NewServer("unix:" + file, kToken, 0, true, tun2, noSignals({}), [](std::string_view) {});
  auto run = other->Run();
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("exists and is not a socket"));
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A listener that counts what it receives on one connection and reports it through a pipe.
struct Listener {
  pid_t pid = -1;
  int report = -1;
  ~Listener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (report >= 0) ::close(report);
  }
  // Bytes the listener got before its peer closed, or -1.
  long received() {
    long n = -1;
    if (::read(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return n;
  }
};

// `prepare` runs in the child with the bound socket; the child then accepts one connection.
void startListener(Listener& l, const std::string& path, std::function<void(int)> afterBind,
                   std::function<void(int)> afterListen) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  l.pid = ::fork();
  ASSERT_GE(l.pid, 0);
  if (l.pid == 0) {
    ::close(p[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    ::chmod(path.c_str(), 0666);
    afterBind(fd);
    if (::listen(fd, 4) != 0) ::_exit(3);
    afterListen(fd);
    long n = 0;
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    for (ssize_t k; c >= 0 && (k = ::read(c, buf, sizeof buf)) > 0;) n += k;
    (void)!::write(p[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(p[1]);
  l.report = p[0];
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
}

// A root process that makes the socket and then gives it to another user (as inetd-like
// launchers and privilege-dropping services do), before or after it listens: the client sees
// who holds the socket now and sends nothing. So does a socket in a folder that is not root's.
TEST(UnixSocketTest, ASocketHandedToAnotherUserGetsNoToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes sockets as root and drops to nobody";
  auto drop = [](int) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(4);
  };
  auto nothing = [](int) {};
  struct Case {
    std::string name;
    std::function<void(int)> afterBind, afterListen;
  } cases[] = {
      {"drops after listening", nothing, drop},
      {"drops before listening", drop, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    const std::string path = (t.path / "helper.sock").string();
    Listener l;
    startListener(l, path, c.afterBind, c.afterListen);
    // Until the child has dropped, it is still root: wait for that to be visible.
    for (int i = 0; i < 500 && processUid(l.pid).value_or(0) == 0; ++i) std::this_thread::sleep_for(10ms);
    Client client("unix:" + path, kToken);
    auto st = client.Ping();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("is held by another user (uid 65534)"));
    ASSERT_NE(st.error().As<ForeignListener>(), nullptr);
    EXPECT_EQ(st.error().As<ForeignListener>()->uid, kNobody);
    EXPECT_EQ(l.received(), 0) << "not one byte, let alone the token";
  }

  // Such a socket does not keep the helper from starting: it takes the name over.
  {
    TempFolder t;
    const std::string path = (t.path / "helper.sock").string();
    Listener l;
    startListener(l, path, nothing, drop);
    for (int i = 0; i < 500 && processUid(l.pid).value_or(0) == 0; ++i) std::this_thread::sleep_for(10ms);
    FakeTunnel tun;
    RunningServer srv(tun, kToken, 0, true, {}, "unix:" + path);
    ASSERT_TRUE(srv.server().waitReady(5s));
    Client client("unix:" + path, kToken);
    auto ping = client.Ping();
    EXPECT_TRUE(ping) << ping.error().message();
  }

  // The folder: another user's, writable by others, a link.
  TempFolder t;
  fs::path real = t.path / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms(0755));
  struct Folder {
    std::string name;
    std::function<fs::path()> make;
    std::string error;
  } folders[] = {
      {"another user's",
       [&] {
         fs::path d = t.path / "users";
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0755));
         (void)!::chown(d.c_str(), kNobody, kNobody);
         return d;
       },
       "belongs to uid 65534, not 0"},
      {"writable by others",
       [&] {
         fs::path d = t.path / "open";
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0777));
         return d;
       },
       "is writable by others"},
      {"a link",
       [&] {
         fs::create_symlink(real, t.path / "link");
         return t.path / "link";
       },
       "is a symbolic link"},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    fs::path dir = f.make();
    Listener l;
    startListener(l, (dir / "helper.sock").string(), nothing, nothing);
    Client client("unix:" + (dir / "helper.sock").string(), kToken);
    auto st = client.Ping();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(f.error));
    ::kill(l.pid, SIGKILL);
    ::unlink((dir / "helper.sock").c_str());
  }
}

}  // namespace
}  // namespace ipc
