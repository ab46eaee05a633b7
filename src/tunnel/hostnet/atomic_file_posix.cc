#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "tunnel/hostnet/atomic_file.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error(base::cat(what, " ", path, ": ", std::strerror(err)));
}

// /proc/self/mountinfo writes blanks and a few other bytes of a path as \ooo.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::ok();
}

base::Status writeInPlace(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sysError("open", path, errno);
  base::Status st = writeAll(fd, bytes, path);
  if (st.ok() && ::fsync(fd) != 0) st = sysError("sync", path, errno);
  if (::close(fd) != 0 && st.ok()) st = sysError("close", path, errno);
  return st;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool isMountPoint(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto info = readWholeFile("/proc/self/mountinfo");
  if (!info) return false;
  for (std::string_view line : splitLines(*info)) {
    auto f = splitFields(line);
    if (f.size() >= 5 && unescapeMountPath(f[4]) == real.string()) return true;
  }
  return false;
}

base::Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                         bool keepMode) {
  std::error_code ec;
  // The file a symlink names is the one replaced; the link itself is left as it is.
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return base::Error(base::cat("resolve ", path, ": ", ec.message()));
  if (isMountPoint(target.string())) return writeInPlace(target.string(), bytes);

  struct stat old {};
  if (keepMode && ::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;
  std::string tmpl =
      (target.parent_path() / base::cat(".", target.filename().string(), ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysError("create temporary file for", target.string(), errno);
  base::Status st = ::fchmod(fd, mode) == 0 ? base::ok() : sysError("chmod", tmpl, errno);
  if (st.ok()) st = writeAll(fd, bytes, tmpl);
  if (st.ok() && ::fsync(fd) != 0) st = sysError("sync", tmpl, errno);
  if (::close(fd) != 0 && st.ok()) st = sysError("close", tmpl, errno);
  if (st.ok() && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    st = sysError("rename onto", target.string(), errno);
  }
  if (!st.ok()) {
    ::unlink(tmpl.c_str());
    return st;
  }
  // The rename itself is durable once the directory is.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return base::ok();
}

}  // namespace tunnel
