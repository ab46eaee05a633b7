// Sockets, accepted connections and pipes that a test's child processes do not inherit, made the
// way every POSIX system allows: the call, then fcntl(FD_CLOEXEC) (macOS has no SOCK_CLOEXEC,
// accept4 or pipe2). Each returns what the call returns (-1 with errno on failure); a descriptor
// whose flag cannot be set is closed and -1 returned, so the caller owns only what it gets back.
// Not atomic with a fork in another thread, which a test that spawns from one thread never has.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

// Marks fd close-on-exec; on failure closes it and returns -1. A negative fd passes through.
inline int closeOnExec(int fd) {
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

inline int cloexecSocket(int domain, int type, int protocol = 0) {
  return closeOnExec(::socket(domain, type, protocol));
}

inline int cloexecAccept(int listener) {
  return closeOnExec(::accept(listener, nullptr, nullptr));
}

// pipe() with both ends close-on-exec; 0 on success, -1 (nothing left open) on failure.
inline int cloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  if (closeOnExec(fds[0]) < 0) {
    int e = errno;
    ::close(fds[1]);
    errno = e;
    return -1;
  }
  if (closeOnExec(fds[1]) < 0) {
    int e = errno;
    ::close(fds[0]);
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace testsupport
