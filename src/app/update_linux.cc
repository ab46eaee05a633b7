#include "app/update_linux.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/update_archive.h"
#include "app/update_steps.h"
#include "app/update_version.h"
#include "base/format.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using base::cat;
using base::Error;

// The first word of the folder's marker file, or empty when there is none.
std::string installKind(const fs::path& folder) {
  std::ifstream in(folder / kInstallKindFile);
  std::string kind;
  in >> kind;
  return kind;
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

base::Status updateFolder(backend::Client& cp, const UpdateEnv& env) {
  auto exe = env.executablePath();
  if (!exe) return exe.error();
  const fs::path exePath(*exe);
  const std::string folder = exePath.parent_path().string();
  const std::string kind = installKind(folder);
  if (kind == "deb") {
    return Error("приложение установлено пакетом .deb: обновите его через менеджер пакетов");
  }
  if (kind != "archive") return Error("обновление доступно только из установленного приложения");

  auto work = makeUpdateDir(env.tempRoot);
  if (!work) return work.error();
  struct RemoveWork {
    std::string path;
    ~RemoveWork() { removeQuietly(path); }
  } removeWork{*work};

  const std::string archive = (fs::path(*work) / "Quorvantis.tar.gz").string();
  const std::string signature = archive + ".sig";
  auto ctx = backend::Context::withTimeout(env.downloadLimit);
  for (const auto& [path, dest] :
       {std::pair{"/download/linux", archive}, std::pair{"/download/linux.sig", signature}}) {
    if (auto st = cp.DownloadFile(ctx, path, dest); !st) {
      return Error::Wrap("не удалось скачать обновление", st.error());
    }
  }
  if (auto st = verifyUpdateSignature(archive, signature, env.publicKey); !st) {
    return Error::WrapText("обновление не прошло проверку подписи", st.error());
  }

  // The version inside the signed archive, so an older release cannot be replayed; it comes
  // first in the archive and is checked before anything is unpacked.
  const std::string staging = folder + ".update";
  removeQuietly(staging);
  std::optional<Error> versionRefused;
  auto checkVersion = [&](const std::string& version) -> base::Status {
    auto st = requireNewer(version, env.currentVersion);
    if (!st) versionRefused = st.error();
    return st;
  };
  if (auto st = unpackUpdateArchive(archive, kArchiveFolder, staging, env.unpackLimits,
                                    checkVersion);
      !st) {
    removeQuietly(staging);
    if (versionRefused) return *versionRefused;
    return Error::WrapText("не удалось распаковать обновление", st.error());
  }
  const fs::path freshExe = fs::path(staging) / exePath.filename();
  if (!isRegularFile(freshExe)) {
    removeQuietly(staging);
    auto missing = statError(freshExe.string());
    return Error::Wrap("в архиве не найдено приложение",
                       missing ? *missing : Error(cat(freshExe.string(), ": not a file")));
  }

  if (auto st = swapInstalled(folder, staging); !st) return st;
  return armRelaunch(env, shQuote(exePath.string()));
}

}  // namespace app
