// The Linux update against the real local service over HTTPS: in process with a fake install tree
// for the failure paths, and for real in a stand-in application (update_probe) that is installed in
// a temporary folder, updates itself to a newer signed archive and is relaunched once it has ended.
#include "app/update_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/update_steps.h"
#include "status_assertions.h"
#include "update_service.h"

extern char** environ;

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using updatetest::readFile;
using updatetest::writeFile;
namespace fs = std::filesystem;

// Copies `from` to `to` keeping its mode.
void copyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// An application folder: the executable, its version and the kind of install.
void makeFolder(const fs::path& folder, const std::string& exe, const std::string& version,
                const std::string& kind = "archive") {
  writeFile(folder / "quorvantis", exe);
  fs::permissions(folder / "quorvantis", fs::perms(0755));
  writeFile(folder / "VERSION", version + "\n");
  if (!kind.empty()) writeFile(folder / kInstallKindFile, kind + "\n");
}

// The archive of `tree`/Quorvantis, made by the system's tar.
void makeArchive(const fs::path& tree, const fs::path& archive) {
  std::string cmd =
      "/bin/tar --sort=name -czf '" + archive.string() + "' -C '" + tree.string() + "' Quorvantis";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

void sign(const fs::path& archive, const fs::path& key) {
  auto sig = signUpdate(archive.string(), key.string());
  ASSERT_OK(sig);
  writeFile(archive.string() + ".sig", *sig);
}

class LinuxUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(service_.error().empty()) << service_.error();
    auto k = generateUpdateKey((root_.path() / "key.pem").string());
    ASSERT_OK(k);
    key_ = *k;
    makeFolder(folder_, "old", "1");
    makeFolder(release_ / "Quorvantis", "new", "2");
    makeArchive(release_, archive_);
    sign(archive_, root_.path() / "key.pem");
    fs::create_directories(tmp_);
  }

  UpdateEnv env() {
    UpdateEnv e;
    e.executablePath = [this]() -> base::Result<std::string> {
      return (folder_ / "quorvantis").string();
    };
    e.tempRoot = tmp_.string();
    e.startDetached = [this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return base::ok();
    };
    e.pid = 777;
    e.publicKey = key_;
    e.currentVersion = "1";
    return e;
  }

  base::Status update() {
    backend::Client cp(service_.settings());
    return updateFolder(cp, env());
  }

  // The release archive made again from its tree, and signed.
  void resign() {
    makeArchive(release_, archive_);
    sign(archive_, root_.path() / "key.pem");
  }
  // The same with `version` in its folder.
  void remakeRelease(const std::string& version) {
    writeFile(release_ / "Quorvantis" / "VERSION", version + "\n");
    resign();
  }

  // The installed folder's version, its .update and .old siblings and the temporary folder.
  std::string diskState() const {
    std::string s = "installed=" + readFile(folder_ / "quorvantis");
    for (const char* suffix : {".update", ".old"}) {
      if (fs::exists(folder_.string() + suffix)) s += std::string(" ") + suffix;
    }
    if (!fs::is_empty(tmp_)) s += " temp-left";
    return s;
  }

  updatetest::TempDir root_;
  fs::path folder_ = root_.path() / "opt" / "Quorvantis";
  fs::path release_ = root_.path() / "release";
  fs::path archive_ = root_.path() / "Quorvantis.tar.gz";
  fs::path tmp_ = root_.path() / "tmp";
  updatetest::Service service_{"", archive_.string()};
  UpdateKey key_{};
  std::vector<std::vector<std::string>> started_;
};

TEST_F(LinuxUpdate, ReplacesTheFolderAndArmsTheRelaunch) {
  writeFile(folder_.string() + ".update/stale", "x");
  writeFile(folder_.string() + ".old/stale", "x");
  auto st = update();
  ASSERT_OK(st);
  EXPECT_EQ(diskState(), "installed=new");
  EXPECT_EQ(readFile(folder_ / "VERSION"), "2\n");
  EXPECT_EQ(fs::status(folder_ / "quorvantis").permissions(), fs::perms(0755));
  EXPECT_THAT(started_, ElementsAre(ElementsAre(
                            "/bin/sh", "-c",
                            "while /bin/kill -0 777 2>/dev/null; do /bin/sleep 0.2; done; exec '" +
                                (folder_ / "quorvantis").string() + "'")));
  EXPECT_THAT(service_.log(), HasSubstr("GET /download/linux.sig 200"));
}

// Two update requests through the controller while the download is slow (the settings dialog
// reopened during it): one runs, the other is refused at once with the busy text, and the
// installed folder ends whole, as the new version, with one relaunch armed.
TEST_F(LinuxUpdate, ASecondUpdateWhileOneDownloadsIsRefusedAndTheFolderStaysWhole) {
  updatetest::Service slow("", archive_.string(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(slow.error().empty()) << slow.error();
  AppDeps d;
  d.cp = std::make_unique<backend::Client>(slow.settings());
  d.selfUpdate = [this](backend::Client& cp) { return updateFolder(cp, env()); };
  auto controller = NewApp(std::move(d));

  std::atomic<bool> firstDone{false};
  base::Status first;
  std::thread running([&] {
    first = controller->UpdateApp();
    firstDone = true;
  });
  // The first has made its temporary folder and waits for the download.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(tmp_) && !fs::is_empty(tmp_); },
                                      updatetest::kChildWait));
  auto second = controller->UpdateApp();
  bool overlapped = !firstDone;
  running.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "обновление уже выполняется");
  EXPECT_TRUE(overlapped) << "the second call waited for the first";
  ASSERT_OK(first);
  EXPECT_EQ(diskState(), "installed=new");
  EXPECT_EQ(readFile(folder_ / "VERSION"), "2\n");
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(LinuxUpdate, ArchivesThatFailTheirChecksChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(LinuxUpdate&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"tampered archive",
       [](LinuxUpdate& t) {
         std::string bytes = readFile(t.archive_);
         bytes[bytes.size() / 2] ^= 0x01;
         writeFile(t.archive_, bytes);
       },
       "обновление не прошло проверку подписи: signature does not match"},
      {"signed with another key",
       [](LinuxUpdate& t) {
         ASSERT_OK(generateUpdateKey((t.root_.path() / "other.pem").string()));
         sign(t.archive_, t.root_.path() / "other.pem");
       },
       "обновление не прошло проверку подписи: signature does not match"},
      {"signature cut short",
       [](LinuxUpdate& t) {
         writeFile(t.archive_.string() + ".sig", readFile(t.archive_.string() + ".sig").substr(1));
       },
       "обновление не прошло проверку подписи: signature is 63 bytes, want 64"},
      {"no signature published", [](LinuxUpdate& t) { fs::remove(t.archive_.string() + ".sig"); },
       "не удалось скачать обновление: http 404: 404 Not Found"},
      {"archive without the application",
       [](LinuxUpdate& t) {
         fs::remove(t.release_ / "Quorvantis" / "quorvantis");
         t.resign();
       },
       "в архиве не найдено приложение: stat FOLDER.update/quorvantis: No such file or "
       "directory"},
      {"older signed archive", [](LinuxUpdate& t) { t.remakeRelease("0.9"); },
       "обновление не новее установленной версии: 0.9 (установлена 1)"},
      {"signed archive of the running version", [](LinuxUpdate& t) { t.remakeRelease("1.0"); },
       "обновление не новее установленной версии: 1.0 (установлена 1)"},
      {"development build of the running version", [](LinuxUpdate& t) { t.remakeRelease("1~dev"); },
       "обновление не новее установленной версии: 1~dev (установлена 1)"},
      {"signed archive without a version",
       [](LinuxUpdate& t) {
         fs::remove(t.release_ / "Quorvantis" / "VERSION");
         t.resign();
       },
       "в обновлении не указана версия"},
      {"signed archive with a version that is none",
       [](LinuxUpdate& t) { t.remakeRelease("2-beta"); },
       "в обновлении не указана версия: bad version \"2-beta\""},
      {"signed archive with a link out of the folder",
       [](LinuxUpdate& t) {
         fs::create_symlink("/etc", t.release_ / "Quorvantis" / "etc");
         t.resign();
       },
       "не удалось распаковать обновление: link \"Quorvantis/etc\" points outside the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    auto st = update();
    ASSERT_FALSE(st.ok());
    std::string want = c.error;
    if (size_t at = want.find("FOLDER"); at != std::string::npos) {
      want.replace(at, 6, folder_.string());
    }
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(diskState(), "installed=old");
    EXPECT_THAT(started_, IsEmpty());
    fs::remove_all(release_);
  }
}

TEST_F(LinuxUpdate, OnlyAnArchiveInstallUpdatesItself) {
  struct Case {
    const char* kind;
    const char* error;
  };
  const Case cases[] = {
      {"deb", "приложение установлено пакетом .deb: обновите его через менеджер пакетов"},
      {"", "обновление доступно только из установленного приложения"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(folder_);
    makeFolder(folder_, "old", "1", c.kind);
    auto st = update();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(diskState(), "installed=old");
  }
  EXPECT_THAT(service_.log(), ::testing::Not(HasSubstr("/download/linux")));
}

// The real thing: processes, the built-in key, the relaunch after the old process has ended.
TEST(LinuxUpdateProcess, TheNewVersionStartsAfterTheOldOneHasEnded) {
  if (std::string(QV_UPDATE_DEV_KEY).empty()) {
    GTEST_SKIP() << "built with a release update key; its private half is not here to sign with";
  }
  updatetest::TempDir root;
  fs::path folder = root.path() / "home" / ".local" / "opt" / "Quorvantis";
  fs::path release = root.path() / "release";
  fs::path archive = root.path() / "Quorvantis.tar.gz";
  fs::path tmp = root.path() / "tmp";
  fs::path log = root.path() / "probe.log";
  fs::create_directories(tmp);
  for (auto [dir, version] : {std::pair{folder, "1"}, std::pair{release / "Quorvantis", "2"}}) {
    copyFile(QV_UPDATE_PROBE, dir / "quorvantis");
    writeFile(dir / "VERSION", std::string(version) + "\n");
    writeFile(dir / kInstallKindFile, "archive\n");
  }
  makeArchive(release, archive);
  sign(archive, QV_UPDATE_DEV_KEY);
  updatetest::Service service("", archive.string());
  ASSERT_TRUE(service.error().empty()) << service.error();

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back("QV_PROBE_LOG=" + log.string());
  envs.push_back("QUORVANTIS_API_HOST=127.0.0.1:" + std::to_string(service.port()));
  envs.push_back("QUORVANTIS_API_PIN=127.0.0.1|127.0.0.1");
  envs.push_back("QUORVANTIS_CA_FILE=" + service.caFile());
  envs.push_back("TMPDIR=" + tmp.string());
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = (folder / "quorvantis").string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // The old process is reaped here as soon as it ends: until then it still counts as existing.
  bool ended = testsupport::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                       std::chrono::seconds(60));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << readFile(log);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return readFile(log).find("exiting 2") != std::string::npos; },
      updatetest::kChildWait))
      << readFile(log);

  EXPECT_EQ(readFile(log),
            "started 1\nupdate ok\nexiting 1\nstarted 2\nprevious gone\nexiting 2\n");
  EXPECT_EQ(readFile(folder / "VERSION"), "2\n");
  EXPECT_FALSE(fs::exists(folder.string() + ".old"));
  EXPECT_FALSE(fs::exists(folder.string() + ".update"));
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace app
