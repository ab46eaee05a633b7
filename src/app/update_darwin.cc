#include "app/update_darwin.h"

#include <filesystem>

#include "app/update_steps.h"
#include "app/update_version.h"
#include "base/code_requirement.h"
#include "base/format.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using base::cat;
using base::Error;
using std::chrono::seconds;

constexpr auto kMountLimit = seconds(120);
constexpr auto kCopyLimit = seconds(300);
constexpr auto kCheckLimit = seconds(120);

// "%v (%s)": the tool's error and its output unchanged.
Error toolError(const std::string& prefix, const base::RunOutput& out) {
  return Error(cat(prefix, ": ", base::errText(out.err), " (", out.output, ")"));
}

std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

Error signatureError(const base::RunOutput& out) {
  return Error(cat("обновление не прошло проверку подписи: ", base::errText(out.err), " (",
                   out.output, ")"));
}

// codesign's strict check of `path` against the publisher requirement; `deep` also checks every
// nested piece of code of a bundle.
std::optional<Error> checkSignature(const UpdateEnv& env, const std::string& path, bool deep) {
  std::vector<std::string> args = {"--verify"};
  if (deep) args.push_back("--deep");
  args.push_back("--strict");
  args.push_back("-R=" + base::publisherRequirement(env.teamID));
  args.push_back(path);
  auto verify = env.runTool("codesign", args, kCheckLimit);
  if (verify.err) return signatureError(verify);
  return std::nullopt;
}

// Everything between the attach and the detach of the image: the check, the copy, the swap and
// the relaunch.
base::Status installFromImage(const UpdateEnv& env, const std::string& bundle,
                              const std::string& mountPoint) {
  const std::string fresh = (fs::path(mountPoint) / "Quorvantis.app").string();
  if (auto missing = statError(fresh)) {
    return Error::Wrap("в образе не найдено приложение", *missing);
  }
  if (auto bad = checkSignature(env, fresh, true)) return *bad;
  // The version the (now verified) bundle's Info.plist names: only a newer one is installed.
  auto version = env.runTool(
      "defaults", {"read", fresh + "/Contents/Info", "CFBundleShortVersionString"}, kCheckLimit);
  std::string offered = version.err ? "" : trimSpace(version.output);
  if (auto st = requireNewer(offered, env.currentVersion); !st) return st;

  const std::string staging = bundle + ".update";
  removeQuietly(staging);
  auto copied = env.runTool("ditto", {fresh, staging}, kCopyLimit);
  if (copied.err) {
    removeQuietly(staging);
    return toolError("не удалось распаковать обновление", copied);
  }
  if (auto st = swapInstalled(bundle, staging); !st) return st;
  return armRelaunch(env, cat(env.openTool, " ", shQuote(bundle)));
}

}  // namespace

base::Status updateBundle(backend::Client& cp, const UpdateEnv& env) {
  auto exe = env.executablePath();
  if (!exe) return exe.error();
  // An installed executable lives in Contents/MacOS inside the bundle.
  const std::string bundle = fs::path(*exe).parent_path().parent_path().parent_path().string();
  if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
    return Error("обновление доступно только из установленного приложения (.app)");
  }

  if (!base::validTeamID(env.teamID)) {
    return Error("обновление не прошло проверку подписи: this build names no publisher team");
  }

  auto work = makeUpdateDir(env.tempRoot);
  if (!work) return work.error();
  // Removed one known entry at a time: a folder walk could reach into an image left mounted.
  struct RemoveWork {
    std::string path;
    ~RemoveWork() {
      std::error_code ec;
      fs::remove(fs::path(path) / "Quorvantis.dmg", ec);
      fs::remove(fs::path(path) / "mnt", ec);
      fs::remove(path, ec);
    }
  } removeWork{*work};

  const std::string image = (fs::path(*work) / "Quorvantis.dmg").string();
  auto ctx = backend::Context::withTimeout(env.downloadLimit);
  if (auto st = cp.DownloadFile(ctx, "/download/mac", image); !st) {
    return Error::Wrap("не удалось скачать обновление", st.error());
  }

  // The image's own signature first: nothing of an image that is not the publisher's is mounted.
  if (auto bad = checkSignature(env, image, false)) return *bad;

  const std::string mountPoint = (fs::path(*work) / "mnt").string();
  auto attached = env.runTool("hdiutil", {"attach", image, "-nobrowse", "-mountpoint", mountPoint},
                              kMountLimit);
  if (attached.err) return toolError("не удалось открыть образ", attached);

  auto result = installFromImage(env, bundle, mountPoint);
  // Detached on every way out once attached; its own result does not change ours.
  env.runTool("hdiutil", {"detach", mountPoint, "-force"}, kMountLimit);
  return result;
}

}  // namespace app
