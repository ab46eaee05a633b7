#include "app/update_darwin.h"

#include <filesystem>

#include "app/update_steps.h"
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

// The new bundle must pass codesign's strict deep check and carry the running bundle's team.
std::optional<Error> checkSignature(const UpdateEnv& env, const std::string& running,
                                    const std::string& fresh) {
  auto fail = [](const std::string& why) {
    return Error(cat("обновление не прошло проверку подписи: ", why));
  };
  auto verify = env.runTool("codesign", {"--verify", "--deep", "--strict", fresh}, kCheckLimit);
  if (verify.err) return fail(cat(base::errText(verify.err), " (", verify.output, ")"));
  auto mine = env.runTool("codesign", {"-d", "--verbose=2", running}, kCheckLimit);
  std::string myTeam = mine.err ? "" : teamIdentifier(mine.output);
  if (myTeam.empty()) return fail("the installed application has no team identifier");
  auto theirs = env.runTool("codesign", {"-d", "--verbose=2", fresh}, kCheckLimit);
  std::string newTeam = theirs.err ? "" : teamIdentifier(theirs.output);
  if (newTeam != myTeam) {
    return fail(cat("team identifier ", base::quote(newTeam), ", want ", base::quote(myTeam)));
  }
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
  if (auto bad = checkSignature(env, bundle, fresh)) return *bad;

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

std::string teamIdentifier(const std::string& out) {
  const std::string key = "TeamIdentifier=";
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) == 0) {
      std::string team = line.substr(key.size());
      return team == "not set" ? "" : team;
    }
    start = end + 1;
  }
  return "";
}

base::Status updateBundle(backend::Client& cp, const UpdateEnv& env) {
  auto exe = env.executablePath();
  if (!exe) return exe.error();
  // An installed executable lives in Contents/MacOS inside the bundle.
  const std::string bundle = fs::path(*exe).parent_path().parent_path().parent_path().string();
  if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
    return Error("обновление доступно только из установленного приложения (.app)");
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
