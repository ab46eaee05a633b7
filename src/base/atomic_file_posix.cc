#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/sys_error.h"

namespace base {
namespace {

namespace fs = std::filesystem;

Error fileError(std::string_view what, const std::string& path, int err) {
  return base::sysError(cat(what, " ", path), err);
}

// The mount point of one /proc/self/mountinfo line: its fifth field, still escaped.
std::string_view mountPointField(std::string_view line) {
  for (int field = 0; field < 4; ++field) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  return line.substr(0, line.find(' '));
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

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status writeInPlace(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fileError("open", path, errno);
  Status st = writeAll(fd, bytes, path);
  if (st.ok() && ::fsync(fd) != 0) st = fileError("sync", path, errno);
  if (::close(fd) != 0 && st.ok()) st = fileError("close", path, errno);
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
  std::string_view rest = *info;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string_view point = mountPointField(line);
    if (!point.empty() && unescapeMountPath(point) == real.string()) return true;
  }
  return false;
}

Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode, bool keepMode) {
  std::error_code ec;
  // The file a symlink names is the one replaced; the link itself is left as it is.
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return Error(cat("resolve ", path, ": ", ec.message()));
  if (isMountPoint(target.string())) return writeInPlace(target.string(), bytes);

  struct stat old {};
  if (keepMode && ::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;
  std::string tmpl =
      (target.parent_path() / cat(".", target.filename().string(), ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fileError("create temporary file for", target.string(), errno);
  Status st = ::fchmod(fd, mode) == 0 ? ok() : fileError("chmod", tmpl, errno);
  if (st.ok()) st = writeAll(fd, bytes, tmpl);
  if (st.ok() && ::fsync(fd) != 0) st = fileError("sync", tmpl, errno);
  if (::close(fd) != 0 && st.ok()) st = fileError("close", tmpl, errno);
  if (st.ok() && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    st = fileError("rename onto", target.string(), errno);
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
  return ok();
}

}  // namespace base
