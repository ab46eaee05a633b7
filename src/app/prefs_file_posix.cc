#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/prefs.h"
#include "base/atomic_file.h"
#include "base/sys_error.h"

namespace app {
namespace {

// mkdir -p with mode 0700 for every folder it makes.
base::Status makeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return base::ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return base::ok();
  if (auto st2 = makeFolders(dir.parent_path()); !st2) return st2;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::sysError("mkdir " + dir.string());
  }
  return base::ok();
}

}  // namespace

std::optional<std::string> readPrefsFile(const std::string& path) {
  return base::readWholeFile(path);
}

base::Status writePrefsFile(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  if (auto st = makeFolders(target.parent_path()); !st) return st;

  // The file holds the helper's token: owner only after every save, whatever it was before,
  // and so is its folder.
  if (auto st = base::replaceFile(path, text, 0600, /*keepMode=*/false); !st) return st;
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty() && ::chmod(dir.c_str(), 0700) != 0)
    return base::sysError("chmod " + dir.string());
  return base::ok();
}

}  // namespace app
