#include "app/update_steps.h"

#include <filesystem>

#include "base/format.h"

namespace app {
namespace {
namespace fs = std::filesystem;
}  // namespace

std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string relaunchScript(const UpdateEnv& env, const std::string& command) {
  return base::cat("while ", env.killTool, " -0 ", env.pid, " 2>/dev/null; do ", env.sleepTool,
                   " 0.2; done; exec ", command);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::optional<base::Error> statError(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (fs::exists(st)) return std::nullopt;
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return base::Error(base::cat("stat ", path, ": ", ec.message()));
}

base::Status swapInstalled(const std::string& installed, const std::string& staging) {
  const std::string old = installed + ".old";
  removeQuietly(old);
  std::error_code ec;
  fs::rename(installed, old, ec);
  if (ec) {
    removeQuietly(staging);
    return base::Error::Wrap(
        "не удалось заменить приложение",
        base::Error(base::cat("rename ", installed, " ", old, ": ", ec.message())));
  }
  fs::rename(staging, installed, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, installed, back);
    return base::Error::Wrap(
        "не удалось установить обновление",
        base::Error(base::cat("rename ", staging, " ", installed, ": ", ec.message())));
  }
  removeQuietly(old);
  return base::ok();
}

base::Status armRelaunch(const UpdateEnv& env, const std::string& command) {
  auto st = env.startDetached({env.shell, "-c", relaunchScript(env, command)});
  if (!st) return base::Error::Wrap("не удалось запланировать перезапуск", st.error());
  return base::ok();
}

}  // namespace app
