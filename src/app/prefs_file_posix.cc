#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/prefs.h"
#include "base/format.h"

namespace app {
namespace {

base::Error sysError(const std::string& what) {
  return base::Error(base::cat(what, ": ", std::strerror(errno)));
}

// mkdir -p with mode 0700 for every folder it makes.
base::Status makeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return base::ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return base::ok();
  if (auto st2 = makeFolders(dir.parent_path()); !st2) return st2;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + dir.string());
  return base::ok();
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> readPrefsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

base::Status writePrefsFile(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  if (auto st = makeFolders(target.parent_path()); !st) return st;

  // The file holds the helper's token: owner only after every save, whatever it was before,
  // and so is its folder.
  const mode_t mode = 0600;
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return sysError("create " + tmp);
  const char* failed = nullptr;
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0) failed = "write ";
  int savedErrno = errno;
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "close ";
    savedErrno = errno;
  }
  if (failed == nullptr && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = "rename ";
    savedErrno = errno;
  }
  if (failed != nullptr) {
    ::unlink(tmp.c_str());
    errno = savedErrno;
    return sysError(failed + tmp);
  }
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty() && ::chmod(dir.c_str(), 0700) != 0) return sysError("chmod " + dir.string());
  return base::ok();
}

}  // namespace app
