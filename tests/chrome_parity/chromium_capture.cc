#include "chromium_capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sys_error.h"
#include "close_on_exec.h"

extern char** environ;

namespace chrome_parity {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-chrome-parity-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pids of live processes whose command line mentions `marker` (the temporary folder): Chromium's
// helpers that left its process group (the crash handler starts a session of its own).
std::vector<pid_t> processesMentioning(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream cmd(std::string("/proc/") + d->d_name + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(marker) == std::string::npos) continue;
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

class Chromium {
 public:
  Chromium(std::string profileDir, std::string logPath)
      : dir_(std::move(profileDir)), log_(std::move(logPath)) {}
  ~Chromium() { stop(); }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  base::Status start(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME="}) {
        if (kv.rfind(name, 0) == 0) kv.clear();
      }
      if (!kv.empty()) env.push_back(kv);
    }
    env.push_back("HOME=" + dir_ + "/home");
    env.push_back("XDG_CONFIG_HOME=" + dir_ + "/home/.config");
    env.push_back("XDG_CACHE_HOME=" + dir_ + "/home/.cache");
    env.push_back("XDG_DATA_HOME=" + dir_ + "/home/.local/share");
    std::filesystem::create_directories(dir_ + "/home");

    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t files;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::Error(std::string("spawn chromium: ") + std::strerror(rc));
    pid_ = pid;
    return base::ok();
  }

  // True while the launched process has not ended.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!exited_ && Clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Helpers outside the group: by pid, then wait (bounded) until they are gone.
    deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto left = processesMentioning(dir_);
      if (left.empty() || Clock::now() >= deadline) break;
      for (pid_t p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }

  std::string logTail() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t kTail = 3000;
    return text.size() > kTail ? "..." + text.substr(text.size() - kTail) : text;
  }

 private:
  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace

base::Result<Capture> captureChromiumHello(const std::string& serverName,
                                           std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  TempDir dir;
  if (dir.path().empty()) return base::sysError("mkdtemp");

  Fd listener(testsupport::cloexecSocket(AF_INET, SOCK_STREAM));
  if (listener.get() < 0) return base::sysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t alen = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    return base::sysError("listen on 127.0.0.1");
  }
  int port = ntohs(addr.sin_port);

  Chromium chromium(dir.path(), dir.path() + "/chromium.log");
  std::vector<std::string> args = {
      kChromiumPath,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--user-data-dir=" + dir.path() + "/profile",
      "--host-resolver-rules=MAP " + serverName + " 127.0.0.1",
      base::cat("https://", serverName, ":", port, "/"),
  };
  if (auto st = chromium.start(args); !st) return st.error();

  auto failed = [&](const std::string& what) {
    return base::Error(what + "\n--- chromium output ---\n" + chromium.logTail());
  };

  // Every connection to the listener is read until one carries a whole ClientHello. Chromium may
  // open a connection it closes again unused, and on a shared machine anything may dial a
  // loopback port it thinks is free: a connection that ends first is dropped, not the capture.
  struct Pending {
    explicit Pending(int fd) : fd(fd) {}
    Fd fd;
    Bytes wire;
    RecordReader reader;
  };
  std::vector<std::unique_ptr<Pending>> conns;
  size_t dropped = 0;
  std::unique_ptr<Pending> done;
  while (!done) {
    if (conns.empty() && !chromium.running()) return failed("chromium ended before connecting");
    // Short waits while only the listener is watched, so that an early end is seen.
    int wait = conns.empty() ? std::min(msLeft(deadline), 200) : msLeft(deadline);
    if (wait == 0) {
      if (conns.empty()) {
        return failed(base::cat("timed out waiting for chromium to connect (", dropped,
                                " connections closed before a ClientHello)"));
      }
      return failed(base::cat("timed out reading the ClientHello (", conns.front()->wire.size(),
                              " bytes in)"));
    }
    std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c->fd.get(), POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno != EINTR) return base::sysError("poll");
    if (r <= 0) continue;
    if (fds[0].revents != 0) {
      int conn = testsupport::cloexecAccept(listener.get());
      if (conn < 0 && errno != EINTR && errno != EAGAIN) return base::sysError("accept");
      if (conn >= 0) conns.push_back(std::make_unique<Pending>(conn));
    }
    for (size_t i = 1; i < fds.size() && !done; ++i) {
      if (fds[i].revents == 0) continue;
      Pending& c = *conns[i - 1];
      uint8_t buf[4096];
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::sysError("read");
      if (n == 0) {
        if (!c.wire.empty()) {
          return failed(base::cat("chromium closed the connection after ", c.wire.size(), " bytes"));
        }
        ++dropped;
        conns[i - 1] = nullptr;
        continue;
      }
      c.wire.insert(c.wire.end(), buf, buf + n);
      auto st = c.reader.feed(c.wire);
      if (!st) return st.error();
      if (*st == RecordReader::State::kComplete) done = std::move(conns[i - 1]);
    }
    std::erase(conns, nullptr);
  }
  Capture cap;
  cap.wire = std::move(done->wire);
  RecordReader& reader = done->reader;
  chromium.stop();
  auto hello = reader.hello();
  if (!hello) return hello.error();
  cap.hello = std::move(*hello);
  return cap;
}

}  // namespace chrome_parity
