#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/run.h"
#include "base/sys_error.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return cat("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    return cat("signal: ", name ? name : "unknown");
  }
  return cat("wait status ", status);
}

int pipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
}

// The first executable `name` in the folders of `path`, or nothing.
std::optional<std::string> findOnPath(const std::string& name, const std::string& path) {
  size_t from = 0;
  while (from <= path.size()) {
    size_t colon = path.find(':', from);
    std::string dir =
        path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // Only absolute folders: an empty or relative entry would mean the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string file = cat(dir, "/", name);
      if (::access(file.c_str(), X_OK) == 0) return file;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return std::nullopt;
}

// Starts the command with one pipe as its standard output and error and `inFd` (or /dev/null when
// it is negative) as its input,
// in a process group of its own so that the kill at the limit also reaches what it started. With
// a fixed search path the command is found there and the child's PATH is that path.
std::optional<Error> spawn(const std::string& name, const std::vector<std::string>& args,
                           const std::string& path, int inFd, int outFd, pid_t& pid) {
  std::string file = name;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** env = environ;
  if (!path.empty()) {
    if (name.find('/') == std::string::npos) {
      auto found = findOnPath(name, path);
      if (!found) return Error(cat("exec: ", quote(name), ": executable file not found in $PATH"));
      file = *found;
    }
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) != 0) envStore.emplace_back(*e);
    }
    envStore.push_back(cat("PATH=", path));
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with default signal handling, whatever this process ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  int rc = path.empty() ? ::posix_spawnp(&pid, file.c_str(), &fa, &attr, argv.data(), env)
                        : ::posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return std::nullopt;
  if (rc == ENOENT && name.find('/') == std::string::npos) {
    return Error(cat("exec: ", quote(name), ": executable file not found in $PATH"));
  }
  return sysError(cat("fork/exec ", name), rc);
}

}  // namespace

RunOutput run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& opts) {
  const auto start = Clock::now();
  const auto deadline = start + opts.limit;
  RunOutput res;

  int fds[2];
  int in[2] = {-1, -1};
  if (opts.input && opts.input->size() > kMaxRunInput) {
    res.err = Error(cat("input of ", opts.input->size(), " bytes: at most ", kMaxRunInput));
  } else if (opts.input && pipeCloexec(in) != 0) {
    res.err = sysError("pipe", errno);
  } else if (pipeCloexec(fds) != 0) {
    res.err = sysError("pipe", errno);
    Fd inRd(in[0]), inWr(in[1]);
  } else {
    Fd rd(fds[0]), wr(fds[1]);
    Fd inRd(in[0]), inWr(in[1]);
    if (opts.input) {
      // Fits the pipe's buffer whole: written before the command runs, then ended.
      (void)!::write(inWr.fd, opts.input->data(), opts.input->size());
      inWr.reset();
    }
    pid_t pid = -1;
    res.err = spawn(name, args, opts.path, inRd.fd, wr.fd, pid);
    wr.reset();
    inRd.reset();
    if (!res.err) {
      bool timedOut = false;
      char buf[4096];
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        pollfd p{rd.fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = ::read(rd.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output: every writer has closed the pipe
        res.output.append(buf, static_cast<size_t>(got));
      }
      if (timedOut) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (timedOut) {
        res.err = Error(cat("killed after ", formatDuration(opts.limit), ": ", exitText(status)));
      } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        res.err = Error(exitText(status));
      }
    }
  }

  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start + std::chrono::microseconds(500));
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  std::string line = cat("net: ", name, " ", joined, " -> err=", errText(res.err), " (",
                         formatDuration(took), ")");
  if (opts.log) {
    opts.log(line);
  } else {
    logLine(line);
  }
  return res;
}

}  // namespace base
