#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/sys_error.h"
#include "elevate/script_file.h"

namespace elevate {

base::Result<ScriptFile> ScriptFile::Write(const std::string& dir, const std::string& text,
                                           const std::string& prefix, const std::string& suffix) {
  std::string folder = dir;
  if (folder.empty()) {
    const char* t = std::getenv("TMPDIR");
    folder = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string path = folder + "/" + prefix + "XXXXXX" + suffix;
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));  // mode 0600
  if (fd < 0) return base::sysError(base::cat("open ", path), errno);
  ScriptFile file(path);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::sysError(base::cat("write ", path), e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::sysError(base::cat("close ", path), errno);
  return file;
}

ScriptFile::~ScriptFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Error installError(const base::Error& runErr, const std::string& output) {
  size_t b = output.find_first_not_of(" \t\r\n\v\f");
  size_t e = output.find_last_not_of(" \t\r\n\v\f");
  // Output that is empty or all white space has no first character to keep and gives "()".
  std::string trimmed = b == std::string::npos ? "" : output.substr(b, e - b + 1);
  return base::Error(base::cat("install daemon: ", runErr.message(), " (", trimmed, ")"));
}

}  // namespace elevate
