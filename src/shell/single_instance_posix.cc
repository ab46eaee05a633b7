#include "base/sys_error.h"
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Writing to a peer that has gone must not end the process with SIGPIPE: every send says so
// (MSG_NOSIGNAL, which Linux and macOS both have), and on macOS every socket too (SO_NOSIGPIPE,
// set in newSocket and inherited by accepted sockets).

namespace shell {

namespace {

constexpr char kShow[] = "show\n";
constexpr char kOk[] = "ok\n";
constexpr int kKnockTimeoutMs = 3000;
constexpr int kAnswerTimeoutMs = 1000;
// How long a start keeps trying to claim a name whose holder takes knocks but does not answer
// them (it may be releasing the name right then).
constexpr auto kClaimLimit = std::chrono::milliseconds(5000);
constexpr auto kClaimPace = std::chrono::milliseconds(100);

base::Error instanceError(const std::string& what) {
  return base::sysError("single instance: " + what);
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Reads until `want` has arrived or the time is up.
bool readExactly(int fd, const char* want, int timeoutMs) {
  std::string got;
  size_t n = std::strlen(want);
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[16];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return got == want;
}

int newSocket() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

enum class Knock { Answered, NobodyThere, NoAnswer, Failed };

// Asks a running instance to show its window. The holder may close the connection unanswered
// (it is letting the name go), hence no SIGPIPE.
Knock knock(const sockaddr_un& addr) {
  int fd = newSocket();
  if (fd < 0) return Knock::Failed;
  Knock result = Knock::Failed;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    result = (errno == ECONNREFUSED || errno == ENOENT) ? Knock::NobodyThere : Knock::Failed;
  } else if (send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(sizeof kShow - 1) &&
             readExactly(fd, kOk, kKnockTimeoutMs)) {
    result = Knock::Answered;
  } else {
    // Connected, but the holder closed the connection or stayed silent: it may be letting the
    // name go right now.
    result = Knock::NoAnswer;
  }
  close(fd);
  return result;
}

}  // namespace

base::Result<std::string> instanceSocketPath(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + name + ".sock";
  std::string dir = "/tmp/" + name + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return instanceError("mkdir " + dir);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return instanceError("stat " + dir);
  // Someone else's folder (or a link to one) would let them answer for us.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return base::Error("single instance: " + dir + " is not a private folder of this user");
  }
  return dir + "/instance.sock";
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const std::string& name) {
  auto path = instanceSocketPath(name);
  if (!path) return path.error();
  sockaddr_un addr{};
  if (!fillAddress(*path, addr))
    return base::Error("single instance: socket path too long: " + *path);

  // Binding first makes the claim atomic; only a name already taken is asked. A socket left behind
  // by a process that ended without removing it is removed and the bind tried again; a holder that
  // takes the knock without answering is asked again until it answers or lets the name go.
  const auto end = std::chrono::steady_clock::now() + kClaimLimit;
  for (int leftBehind = 0; leftBehind < 2 && std::chrono::steady_clock::now() < end;) {
    int fd = newSocket();
    if (fd < 0) return instanceError("socket");
    mode_t old = umask(077);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound == 0 && listen(fd, 4) == 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0) {
      return std::unique_ptr<SingleInstance>(new SingleInstance(fd, *path));
    }
    int saved = errno;
    close(fd);
    errno = saved;
    if (saved != EADDRINUSE) return instanceError("listen on " + *path);
    switch (knock(addr)) {
      case Knock::Answered:
        return std::unique_ptr<SingleInstance>();
      case Knock::Failed:
        return instanceError("ask the running instance at " + *path);
      case Knock::NobodyThere:
        unlink(path->c_str());
        ++leftBehind;
        break;
      case Knock::NoAnswer:
        std::this_thread::sleep_for(kClaimPace);
        break;
    }
  }
  return base::Error("single instance: " + *path + " is taken but does not answer");
}

SingleInstance::~SingleInstance() { Release(); }

void SingleInstance::Release() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

bool SingleInstance::Answer() {
  if (fd_ < 0) return false;
  int c = accept(fd_, nullptr, nullptr);
  if (c < 0) return false;
  fcntl(c, F_SETFD, FD_CLOEXEC);
  fcntl(c, F_SETFL, 0);  // the listener is non-blocking; the knock is read with a time limit
  bool show = readExactly(c, kShow, kAnswerTimeoutMs);
  if (show) (void)!send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);  // the knocker may be gone
  close(c);
  return show;
}

}  // namespace shell
