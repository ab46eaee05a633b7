/*
 * Keeps one connect record as JSON in a file and reads it back only after checking the file and
 * then its contents. Load makes its file checks on the open descriptor, then uses decodeParams and
 * checkParams, as a connect request does. There is no lock here: the server calls Save and Remove
 * under its lifecycle lock.
 */
#include "ipc/saved_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sys_error.h"
#include "ipc/params_check.h"
#include "ipc/records.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;

constexpr char kFileName[] = "stay.json";
// A connect record with every list full is far below this; more is not one of ours.
constexpr off_t kMaxBytes = 1 << 20;

// Mode bits 420 come out as "0644", the form chmod takes.
std::string octal(unsigned mode) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mode, 8);
  return base::cat("0", std::string_view(buf, ec == std::errc() ? end : buf));
}

}  // namespace

// path_ is built from dir_, since the argument has been moved from by then; dir_ must therefore
// stay declared first.
SavedSession::SavedSession(std::string dir)
    : dir_(std::move(dir)), path_((fs::path(dir_) / kFileName).string()) {}

// The caller must pass a record with stayConnected set: it is not checked here, and Load refuses a
// file without it.
base::Status SavedSession::Save(const session::Params& p) {
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) {
    fs::create_directories(dir_, ec);
    if (ec) return base::Error(base::cat("create ", dir_, ": ", ec.message()));
    // The umask decides the mode of a new folder, so it is set outright; an existing folder keeps
    // its own.
    if (::chmod(dir_.c_str(), 0700) != 0) return base::sysError(base::cat("chmod ", dir_), errno);
  }
  // A link put in its place would make the write land elsewhere: only a plain file is replaced.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Error(base::cat("save ", path_, ": not a regular file"));
  }
  return base::replaceFile(path_, base::dumpCompact(toJson(p)) + "\n", 0600, /*keepMode=*/false);
}

base::Result<std::optional<session::Params>> SavedSession::Load() const {
  // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<session::Params>();
    if (errno == ELOOP) return base::Error(base::cat(path_, ": a symbolic link, not a file"));
    return base::sysError(base::cat("open ", path_), errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks the descriptor, not the path, so the answers hold for the very file being read.
  if (::fstat(fd, &st) != 0) return base::sysError(base::cat("stat ", path_), errno);
  if (!S_ISREG(st.st_mode)) return base::Error(base::cat(path_, ": not a regular file"));
  if (st.st_uid != ::geteuid()) {
    return base::Error(base::cat(path_, ": owned by uid ", st.st_uid, ", not ", ::geteuid()));
  }
  // 077 covers group and others: 0620 leaves 020 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return base::Error(base::cat(path_, ": open to other users (mode ",
                                 octal(st.st_mode & 0777), ")"));
  }
  if (st.st_size > kMaxBytes) return base::Error(base::cat(path_, ": too large"));
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked; if the file shrank meanwhile, the resize below drops the
  // unread tail.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::sysError(base::cat("read ", path_), errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  auto p = decodeParams(bytes);
  if (!p) return base::Error::Wrap(base::cat("parse ", path_), p.error());
  if (auto refused = checkParams(*p)) {
    return base::Error(base::cat(path_, ": ", refused->message));
  }
  if (!p->stayConnected) return base::Error(base::cat(path_, ": not a record to stay connected"));
  return std::optional<session::Params>(std::move(*p));
}

base::Status SavedSession::Remove() {
  std::error_code ec;
  // A missing file makes this return false without setting ec.
  fs::remove(path_, ec);
  if (ec) return base::Error(base::cat("remove ", path_, ": ", ec.message()));
  return base::ok();
}

}  // namespace ipc
