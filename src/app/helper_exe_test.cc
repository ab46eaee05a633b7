// Runs the real executable in helper mode.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "close_on_exec.h"
#include "ipc/client.h"
#include "loopback_port.h"
#include "status_assertions.h"
#include "test_files.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

// The helper as a child process with its standard error collected. Each gets a state folder of
// its own, so it never reads or clears the crash journal of a helper really running here.
class Helper {
 public:
  Helper(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    char stateTemplate[] = "/tmp/qv-helper-exe-state.XXXXXX";
    EXPECT_NE(::mkdtemp(stateTemplate), nullptr);
    stateDir_ = stateTemplate;
    int fds[2];
    EXPECT_EQ(testsupport::cloexecPipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> argStore{QV_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var(*e);
      if (var.rfind("QUORVANTIS_HELPER_TOKEN=", 0) != 0 && var.rfind("QUORVANTIS_STATE_DIR=", 0) != 0) {
        envStore.push_back(std::move(var));
      }
    }
    envStore.push_back("QUORVANTIS_STATE_DIR=" + stateDir_);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, QV_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~Helper() {
    if (status_ < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }

  // The exit status, or -1 when it is still running after `limit`.
  int wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (status_ < 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // Standard error so far (waits up to `limit` for a line containing `want`, if given).
  std::string stderrText(std::chrono::milliseconds limit = 0ms, const std::string& want = "") {
    auto end = Clock::now() + limit;
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n > 0) text_.append(buf, static_cast<size_t>(n));
      }
      if ((!want.empty() && text_.find(want) != std::string::npos) || Clock::now() >= end) {
        return text_;
      }
    }
  }

  pid_t pid() const { return pid_; }

 private:
  std::string stateDir_;
  pid_t pid_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string text_;
};

// Pings until the helper answers or `limit` passes.
bool answers(ipc::Client& c, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (c.Ping().ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A temporary folder of the test's own, with small files of a given mode in it.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("qv-helper-") {}
  std::string file(const std::string& name, const std::string& text, mode_t mode) {
    const std::filesystem::path p = path() / name;
    testsupport::writeFile(p, text);
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
    return p.string();
  }
};

// "YYYY/MM/DD HH:MM:SS " then the text.
bool hasLogLine(const std::string& text, const std::string& line) {
  size_t at = text.find(" " + line + "\n");
  return at != std::string::npos && at >= 19 && text[at - 9] == ' ' && text[at - 15] == '/';
}

TEST(HelperExeTest, DaemonWithTokenFileServesUntilKilled) {
  TempDir dir;
  std::string tokenFile = dir.file("token", kToken + "\n", 0600);
  int port = testsupport::freeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Helper h({"--helper", "--daemon", "--addr", addr, "--token-file", tokenFile});
  ipc::Client c(addr, kToken);
  ASSERT_TRUE(answers(c, 5s)) << h.stderrText();
  EXPECT_TRUE(hasLogLine(h.stderrText(),
                         "helper: start addr=" + addr + " daemon=true gui-pid=0 os=linux"))
      << h.stderrText();
  auto up = c.Connect(session::Params{});
  ASSERT_FALSE(up.ok());
  // An empty record is refused before the tunnel's bring-up, so nothing on the machine changes.
  EXPECT_EQ(up.error().message(), "helper POST /connect: 400 invalid port 0: must be 1 to 65535");
  ipc::Client wrong(addr, kToken + "0");
  EXPECT_EQ(wrong.Ping().error().message(), "helper GET /ping: 403 forbidden");
  ASSERT_OK(c.Quit());  // daemon: only the tunnel goes down
  EXPECT_EQ(h.wait(300ms), -1);
  EXPECT_OK(c.Ping());
  // The token never shows in the log.
  EXPECT_EQ(h.stderrText().find(kToken), std::string::npos);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GUI mode's libraries as they show in a process's maps: the window toolkit, the HTTP client
// library with two of its chain, and the module itself.
constexpr const char* kGuiLibraries[] = {
    "libgtk-3", "libgdk-3",   "libwebkit2gtk", "libjavascriptcoregtk",
    "libcurl.", "libnghttp2", "libgnutls",     "quorvantis-shell"};

TEST(HelperExeTest, HelperModeMapsNoneOfTheGuiLibraries) {
  // GUI mode's module sits beside the executable and does pull those libraries in: loaded into
  // this test process, every one of them shows in its maps.
  std::string module = (std::filesystem::path(QV_BINARY).parent_path() / "quorvantis-shell.so").string();
  void* handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  std::string mine = readText("/proc/self/maps");
  for (const char* lib : kGuiLibraries) EXPECT_NE(mine.find(lib), std::string::npos) << lib;

  int port = testsupport::freeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Helper h({"--helper", "--addr", addr}, {"QUORVANTIS_HELPER_TOKEN=" + kToken});
  ipc::Client c(addr, kToken);
  ASSERT_TRUE(answers(c, 5s)) << h.stderrText();
  std::string maps = readText("/proc/" + std::to_string(h.pid()) + "/maps");
  ASSERT_NE(maps.find("/quorvantis"), std::string::npos) << maps;
  for (const char* lib : kGuiLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_OK(c.Quit());
  EXPECT_EQ(h.wait(5s), 0);
}

TEST(HelperExeTest, TokenFromEnvironmentAndQuitEndsWithStatusZero) {
  int port = testsupport::freeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Helper h({"--helper", "--addr", addr}, {"QUORVANTIS_HELPER_TOKEN=" + kToken});
  ipc::Client c(addr, kToken);
  ASSERT_TRUE(answers(c, 5s)) << h.stderrText();
  EXPECT_OK(c.Quit());
  EXPECT_EQ(h.wait(5s), 0);
  EXPECT_TRUE(hasLogLine(h.stderrText(),
                         "helper: start addr=" + addr + " daemon=false gui-pid=0 os=linux"));
}

TEST(HelperExeTest, StartRefusals) {
  TempDir dir;
  std::string loose = dir.file("loose", kToken, 0644);
  std::string good = dir.file("good", kToken, 0600);
  int busyPort = testsupport::freeLoopbackPort();
  std::string busy = "127.0.0.1:" + std::to_string(busyPort);
  Helper holder({"--helper", "--daemon", "--addr", busy, "--token", kToken});
  ipc::Client c(busy, kToken);
  ASSERT_TRUE(answers(c, 5s));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // a log line expected on standard error, or a piece of the usage text
  } cases[] = {
      {{"--helper", "--addr", "0.0.0.0:0", "--token", kToken}, 1,
       "helper: listen tcp 0.0.0.0:0: not a loopback address; the helper listens only on "
       "127.0.0.0/8 or [::1]"},
      {{"--helper", "--addr", "192.0.2.7:47000"}, 1,
       "helper: listen tcp 192.0.2.7:47000: not a loopback address; the helper listens only on "
       "127.0.0.0/8 or [::1]"},
      {{"--helper", "--token-file", loose}, 1,
       "helper: token file " + loose +
           ": permissions 0644 let others use it; allow the owner only (chmod 600)"},
      {{"--helper", "--token", kToken, "--token-file", good}, 1,
       "helper: give the token with -token or -token-file, not both"},
      {{"--helper", "--addr", busy, "--token", kToken}, 1,
       "helper: listen tcp " + busy + ": bind: Address already in use"},
      {{"--helper", "--gui-pid", "abc"}, 2, "invalid value \"abc\" for flag -gui-pid: parse error"},
  };
  for (const auto& c : cases) {
    Helper h(c.args);
    EXPECT_EQ(h.wait(5s), c.status) << c.line;
    std::string err = h.stderrText(200ms);
    if (c.status == 1) {
      EXPECT_TRUE(hasLogLine(err, c.line)) << err;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
  }
}

TEST(HelperExeTest, EndsWhenTheWatchedGuiProcessExits) {
  pid_t gui = ::fork();
  if (gui == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(gui, 0);
  int port = testsupport::freeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Helper h({"--helper", "--addr", addr, "--token", kToken, "--gui-pid", std::to_string(gui)});
  ipc::Client c(addr, kToken);
  ASSERT_TRUE(answers(c, 5s));
  ::kill(gui, SIGKILL);
  ::waitpid(gui, nullptr, 0);
  // The watchdog looks every 5 s.
  EXPECT_EQ(h.wait(7s), 0);
  EXPECT_TRUE(hasLogLine(h.stderrText(200ms), "ipc: GUI process " + std::to_string(gui) +
                                                  " gone — shutting down helper"))
      << h.stderrText();
}

}  // namespace
