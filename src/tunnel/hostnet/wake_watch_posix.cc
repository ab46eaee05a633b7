// The clock-jump half of the wake watch, and the test hook that moves the clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "base/sleep_clock.h"
#include "base/sys_error.h"
#include "tunnel/hostnet/wake_watch.h"
#include "tunnel/hostnet/wake_watch_posix.h"

namespace tunnel {

base::Result<std::chrono::seconds> readSleepOffsetFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::sysError(base::cat("open ", path), errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::Error(base::cat(path, ": not a regular file"));
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return base::Error(base::cat(path, ": must be root's and writable by no one else"));
  }
  char buf[32];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return base::sysError(base::cat("read ", path), errno);
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) --len;
  long long secs = 0;
  auto [end, ec] = std::from_chars(buf, buf + len, secs);
  if (ec != std::errc() || end != buf + len || len == 0 || secs < 0) {
    return base::Error(base::cat(path, ": not a number of seconds"));
  }
  return std::chrono::seconds(secs);
}

ClockWakeWatch::ClockWakeWatch(std::string hookFile) : hookFile_(std::move(hookFile)) {}

bool ClockWakeWatch::Woke(std::chrono::nanoseconds* slept) {
  if (!hookFile_.empty()) {
    auto offset = readSleepOffsetFile(hookFile_);
    if (offset.ok()) {
      base::setSleepClockOffset(*offset);
      hookError_.clear();
    } else if (offset.error().message() != hookError_) {
      hookError_ = offset.error().message();
      base::logLine(base::cat("net: sleep test hook: ", hookError_));
    }
  }
  return detector_.check(slept);
}

std::string sleepHookFileFromEnvironment() {
  const char* v = std::getenv("QUORVANTIS_TEST_SLEEP_FILE");
  return v ? std::string(v) : std::string();
}

}  // namespace tunnel
