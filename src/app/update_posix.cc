// The process and folder facilities of the update on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/update_steps.h"
#include "base/format.h"
#include "base/sys_error.h"

#ifndef QV_MAC_TEAM_ID
#error "QV_MAC_TEAM_ID must be set by the build"
#endif

namespace app {

base::Result<std::string> makeUpdateDir(const std::string& root) {
  std::string tmpl = root;
  if (!tmpl.empty() && tmpl.back() != '/') tmpl += '/';
  tmpl += "qv-update-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    int e = errno;
    tmpl.replace(tmpl.size() - 6, 6, "*");
    return base::sysError(base::cat("mkdirtemp ", tmpl), e);
  }
  return tmpl;
}

UpdateEnv systemUpdateEnv(std::function<base::Result<std::string>()> executablePath) {
  UpdateEnv env;
  env.executablePath = std::move(executablePath);
  const char* tmp = std::getenv("TMPDIR");
  env.tempRoot = tmp && *tmp ? tmp : "/tmp";
  env.runTool = [](const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
    base::RunOptions o;
    o.limit = limit;
    o.log = [](std::string_view) {};  // the GUI keeps no log of its own
    return base::run(name, args, o);
  };
  env.startDetached = startInNewSession;
  env.pid = ::getpid();
  // A build without a valid key keeps the zero key, which no signature matches.
  if (auto key = builtinUpdateKey()) env.publicKey = *key;
  env.teamID = QV_MAC_TEAM_ID;
  return env;
}

// Forks twice: the first child starts a new session and forks the process that runs the program,
// then ends at once, so the program belongs to no one here and leaves no zombie behind. A pipe
// closed on exec carries an exec failure back.
base::Status startInNewSession(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return base::sysError("pipe", errno);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::sysError(base::cat("fork/exec ", argv[0]), e);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(fds[0]);
    int e = 0;
    if (::setsid() < 0) {
      e = errno;
    } else {
      pid_t grand = ::fork();
      if (grand < 0) {
        e = errno;
      } else if (grand > 0) {
        ::_exit(0);
      } else {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
        ::execv(args[0], args.data());
        e = errno;
      }
    }
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t got;
  do {
    got = ::read(fds[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  if (got == static_cast<ssize_t>(sizeof e)) {
    return base::sysError(base::cat("fork/exec ", argv[0]), e);
  }
  return base::ok();
}

}  // namespace app
