#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "ipc/unix_socket.h"

namespace ipc {
namespace {

using base::cat;
using base::Error;

Error sysError(const std::string& what, int e) { return Error(cat(what, ": ", std::strerror(e))); }

base::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path[0] != '/') return Error(cat("socket path ", base::quote(path), " is not absolute"));
  if (path.size() >= sizeof a.sun_path) return Error(cat("socket path ", base::quote(path), " is too long"));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A stream socket that no child process inherits (macOS has no SOCK_CLOEXEC).
int unixSocket(bool nonblocking) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

std::string socketFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

uint32_t effectiveUid() { return ::geteuid(); }

std::optional<std::string> unixSocketPath(std::string_view addr) {
  if (addr.substr(0, kUnixPrefix.size()) != kUnixPrefix) return std::nullopt;
  return std::string(addr.substr(kUnixPrefix.size()));
}

std::string defaultHelperAddress() { return cat(kUnixPrefix, runDir(), "/", kSocketName); }

base::Status checkSocketFolder(const std::string& dir, uint32_t owner) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sysError(cat("socket folder ", dir), errno);
  if (S_ISLNK(st.st_mode)) return Error(cat("socket folder ", dir, " is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return Error(cat("socket folder ", dir, " is not a folder"));
  if (st.st_uid != owner) {
    return Error(cat("socket folder ", dir, " belongs to uid ", st.st_uid, ", not ", owner));
  }
  if ((st.st_mode & 022) != 0) return Error(cat("socket folder ", dir, " is writable by others"));
  return base::ok();
}

base::Status prepareSocketFolder(const std::string& dir, uint32_t owner) {
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // The umask may have taken bits away; the folder is made before anything is in it.
    (void)::chmod(dir.c_str(), 0755);
  } else if (errno != EEXIST) {
    return sysError(cat("mkdir ", dir), errno);
  }
  return checkSocketFolder(dir, owner);
}

base::Result<int> listenUnix(const std::string& path) {
  auto a = addressOf(path);
  if (!a) return a.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error(cat(path, " exists and is not a socket"));
    // Someone of ours answering there is a helper still running: it keeps its socket. One that
    // is not (a process that became another user) has no claim to the name.
    int probe = unixSocket(true);
    if (probe < 0) return sysError("socket", errno);
    int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
    int e = errno;
    bool ours = rc == 0 ? static_cast<bool>(checkListener(probe, path, effectiveUid())) : e == EAGAIN;
    ::close(probe);
    if (ours) return Error(cat("bind ", path, ": address already in use"));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError(cat("unlink ", path), errno);
  }
  int fd = unixSocket(false);
  if (fd < 0) return sysError("socket", errno);
  // Bound with no permissions at all, then opened to everyone once it is ours: nobody connects
  // before the listener is ready, and no umask decides who may.
  mode_t old = ::umask(0777);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  int e = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return sysError(cat("bind ", path), e);
  }
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return sysError(cat("listen ", path), e);
  }
  return fd;
}

base::Result<int> dialUnix(const std::string& path, uint32_t owner, int limitMs) {
  auto a = addressOf(path);
  if (!a) return a.error();
  if (auto st = checkSocketFolder(socketFolderOf(path), owner); !st) return st.error();
  int fd = unixSocket(false);
  if (fd < 0) return sysError("socket", errno);
  // A listener whose queue is full makes connect wait; the send timeout bounds that wait.
  timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return sysError(cat("connect ", path), e);
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (auto st = checkListener(fd, path, owner); !st) {
    ::close(fd);
    return st.error();
  }
  return fd;
}

base::Status checkListener(int fd, const std::string& path, uint32_t owner) {
  auto cred = peerCred(fd);
  if (!cred) return cred.error();
  // The kernel records who listened; a process that became another user since then is asked
  // about as it is now.
  std::optional<uint32_t> now = cred->pid > 0 ? processUid(cred->pid) : std::nullopt;
  uint32_t who = cred->uid != owner ? cred->uid : now.value_or(owner);
  if (who != owner) {
    return Error::WithDetail(cat("helper socket ", path, " is held by another user (uid ", who, ")"),
                             ForeignListener{who});
  }
  return base::ok();
}

}  // namespace ipc
