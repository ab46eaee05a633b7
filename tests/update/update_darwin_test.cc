// The macOS update's logic against stand-ins for hdiutil, ditto, codesign, open, kill and sleep on
// PATH, a fake bundle tree in a temporary folder and the real local service. The stand-in hdiutil
// "mounts" the downloaded image by unpacking it (the served image is a tar file of the image's
// contents) and ditto copies with cp.
#include "app/update_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "app/update_steps.h"
#include "fake_tools.h"
#include "status_assertions.h"
#include "update_service.h"

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FakeReply;
using testsupport::FakeTools;
using updatetest::readFile;
using updatetest::writeFile;
namespace fs = std::filesystem;

constexpr const char* kTeam = "TEAMID1234";

FakeReply reply(std::string out, int status = 0, std::string run = "") {
  FakeReply r;
  r.out = std::move(out);
  r.status = status;
  r.run = std::move(run);
  return r;
}

// What codesign says when a signature does not meet the requirement.
constexpr const char* kNotTheTeam =
    "test-requirement: code failed to satisfy specified code requirement(s)\n";

class DarwinUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(service_.error().empty()) << service_.error();
    setBundle(root_.path() / "Applications" / "Quorvantis.app");
    makeImage({{"Quorvantis.app/Contents/MacOS/quorvantis", "new"},
               {"Quorvantis.app/Contents/Info.plist", "<plist/>"}});
    tools_.add("hdiutil", reply("/dev/disk4\tGUID_partition_scheme\n"));
    tools_.on("hdiutil", {"attach"},
              reply("/dev/disk4s1\tApple_HFS\n", 0,
                    "mkdir -p \"$5\" && /bin/tar -xf \"$2\" -C \"$5\" || exit 1"));
    // Unmounting leaves the mount point behind empty.
    tools_.on("hdiutil", {"detach"}, reply("\"disk4\" ejected.\n", 0, "rm -rf \"$2\"/* || exit 1"));
    tools_.add("ditto", reply("", 0, "/bin/cp -R \"$1\" \"$2\" || exit 1"));
    setCodesign(reply(""), reply(""));
    tools_.add("defaults", reply("2.0\n"));
    for (const char* t : {"open", "kill", "sleep"}) tools_.add(t);
  }

  // codesign: the strict check of the image and the deep check of the new bundle answer these.
  void setCodesign(FakeReply image, FakeReply bundle) {
    tools_.add("codesign", reply("code object is not signed at all\n", 1));
    tools_.on("codesign", {"--verify", "--strict"}, std::move(image));
    tools_.on("codesign", {"--verify", "--deep", "--strict"}, std::move(bundle));
  }

  // The installed bundle at `bundle`, holding the old version.
  void setBundle(const fs::path& bundle) {
    bundle_ = bundle;
    exe_ = bundle / "Contents" / "MacOS" / "quorvantis";
    writeFile(exe_, "old");
  }

  // The served image: a tar file of these files.
  void makeImage(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path tree = root_.path() / "image-tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& [name, data] : files) writeFile(tree / name, data);
    std::string cmd = "/bin/tar -cf '" + image_.string() + "' -C '" + tree.string() + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  UpdateEnv env() {
    UpdateEnv e;
    e.executablePath = [this]() -> base::Result<std::string> { return exe_.string(); };
    e.tempRoot = tmp_.string();
    e.runTool = [](const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
      base::RunOptions o;
      o.limit = limit;
      o.log = [](std::string_view) {};
      return base::run(name, args, o);
    };
    e.startDetached = [this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return base::ok();
    };
    e.pid = 4242;
    e.teamID = kTeam;
    e.currentVersion = "1.4";
    return e;
  }

  base::Status update(const UpdateEnv& e) {
    fs::create_directories(tmp_);
    backend::Client cp(service_.settings());
    return updateBundle(cp, e);
  }

  std::string mountOf(const std::vector<std::string>& attachCall) const {
    return attachCall.size() == 5 ? attachCall[4] : "";
  }

  // The bundle, its .update and .old siblings and the temporary folder as one text.
  std::string diskState() const {
    std::string s = "bundle=" + readFile(exe_);
    for (const char* suffix : {".update", ".old"}) {
      if (fs::exists(bundle_.string() + suffix)) s += std::string(" ") + suffix;
    }
    if (fs::exists(tmp_) && !fs::is_empty(tmp_)) s += " temp-left";
    return s;
  }

  updatetest::TempDir root_;
  fs::path tmp_ = root_.path() / "tmp";
  fs::path image_ = root_.path() / "image.tar";
  updatetest::Service service_{image_.string(), ""};
  FakeTools tools_;
  fs::path bundle_, exe_;
  std::vector<std::vector<std::string>> started_;
};

TEST_F(DarwinUpdate, ReplacesTheBundleAndArmsTheRelaunch) {
  // Leftovers of an earlier failed attempt are removed before they are reused.
  writeFile(bundle_.string() + ".update/Contents/stale", "x");
  writeFile(bundle_.string() + ".old/Contents/stale", "x");

  auto st = update(env());
  ASSERT_OK(st);
  EXPECT_EQ(diskState(), "bundle=new");
  EXPECT_FALSE(fs::exists(bundle_ / "Contents" / "stale"));

  auto hd = tools_.calls("hdiutil");
  ASSERT_EQ(hd.size(), 2u);
  std::string mnt = mountOf(hd[0]);
  std::string work = fs::path(mnt).parent_path().string();
  EXPECT_THAT(fs::path(work).filename().string(), StartsWith("qv-update-"));
  EXPECT_EQ(fs::path(work).parent_path(), tmp_);
  EXPECT_THAT(hd[0], ElementsAre("attach", work + "/Quorvantis.dmg", "-nobrowse", "-mountpoint",
                                 work + "/mnt"));
  const std::string requirement =
      "-R=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ "
      "and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
      "leaf[subject.OU] = \"TEAMID1234\"";
  EXPECT_THAT(tools_.allCallLines(),
              ElementsAre("codesign --verify --strict " + requirement + " " + work + "/Quorvantis.dmg",
                          "hdiutil attach " + work + "/Quorvantis.dmg -nobrowse -mountpoint " + mnt,
                          "codesign --verify --deep --strict " + requirement + " " + mnt +
                              "/Quorvantis.app",
                          "defaults read " + mnt +
                              "/Quorvantis.app/Contents/Info CFBundleShortVersionString",
                          "ditto " + mnt + "/Quorvantis.app " + bundle_.string() + ".update",
                          "hdiutil detach " + mnt + " -force"));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_THAT(started_[0],
              ElementsAre("/bin/sh", "-c",
                          "while /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.2; done; exec "
                          "/usr/bin/open '" +
                              bundle_.string() + "'"));
}

// The relaunch script runs for real, in its own session, through the stand-ins: kill reports
// the process gone, so it goes straight on to open, which gets the quoted path back intact.
TEST_F(DarwinUpdate, QuoteInTheBundlePathReachesOpenIntact) {
  setBundle(root_.path() / "Applications" / "VPN's" / "Quorvantis.app");
  tools_.add("kill", reply("", 1));
  // open leaves a mark when it is done with the stand-in's files, so that they outlive it.
  fs::path opened = root_.path() / "opened";
  tools_.add("open", reply("", 0, "/bin/touch '" + opened.string() + "'; exit 0"));
  UpdateEnv e = env();
  e.startDetached = startInNewSession;
  e.killTool = (tools_.bin() / "kill").string();
  e.sleepTool = (tools_.bin() / "sleep").string();
  e.openTool = (tools_.bin() / "open").string();

  auto st = update(e);
  ASSERT_OK(st);
  EXPECT_EQ(diskState(), "bundle=new");
  ASSERT_TRUE(
      testsupport::eventually([&] { return fs::exists(opened); }, updatetest::kChildWait));
  EXPECT_THAT(tools_.calls("open"), ElementsAre(ElementsAre(bundle_.string())));
  EXPECT_THAT(tools_.calls("kill"), ElementsAre(ElementsAre("-0", "4242")));
  EXPECT_THAT(tools_.calls("sleep"), IsEmpty());
}

TEST_F(DarwinUpdate, FailuresLeaveTheInstalledBundleAsItWas) {
  struct Case {
    const char* name;
    std::function<void(DarwinUpdate&)> arrange;
    std::string error;  // the message, with MNT and BUNDLE standing for the paths
    bool detached;      // whether the image was detached
  };
  const std::string notSigned =
      "обновление не прошло проверку подписи: exit status 1 (MNT/Quorvantis.app: a sealed "
      "resource is missing or invalid\n)";
  const Case cases[] = {
      {"mount fails",
       [](DarwinUpdate& t) {
         t.tools_.add("hdiutil", reply("hdiutil: attach failed - image not recognized\n", 1));
       },
       "не удалось открыть образ: exit status 1 (hdiutil: attach failed - image not "
       "recognized\n)",
       false},
      {"image without the app",
       [](DarwinUpdate& t) {
         t.makeImage({{"Other.app/Contents/Info.plist", "x"}});
       },
       "в образе не найдено приложение: stat MNT/Quorvantis.app: No such file or directory", true},
      {"copy fails",
       [](DarwinUpdate& t) {
         t.tools_.add("ditto",
                      reply("", 1, "mkdir -p \"$2\"; echo \"ditto: $2: No space left on device\""));
       },
       "не удалось распаковать обновление: exit status 1 (ditto: BUNDLE.update: No space left "
       "on device\n)",
       true},
      {"image not signed by the publisher",
       [](DarwinUpdate& t) { t.setCodesign(reply(kNotTheTeam, 3), reply("")); },
       "обновление не прошло проверку подписи: exit status 3 (" + std::string(kNotTheTeam) + ")",
       false},
      {"bundle does not verify",
       [](DarwinUpdate& t) {
         t.setCodesign(reply(""),
                       reply("", 1, "echo \"$5: a sealed resource is missing or invalid\" >&2"));
       },
       notSigned, true},
      {"bundle of another publisher",
       [](DarwinUpdate& t) { t.setCodesign(reply(""), reply(kNotTheTeam, 3)); },
       "обновление не прошло проверку подписи: exit status 3 (" + std::string(kNotTheTeam) + ")",
       true},
      {"older bundle",
       [](DarwinUpdate& t) { t.tools_.add("defaults", reply("1.3.9\n")); },
       "обновление не новее установленной версии: 1.3.9 (установлена 1.4)", true},
      {"bundle without a version",
       [](DarwinUpdate& t) {
         t.tools_.add("defaults", reply("The domain/default pair does not exist\n", 1));
       },
       "в обновлении не указана версия", true},
      {"new bundle cannot be put in place",
       // ditto "succeeds" without making the copy, so the rename into place fails
       [](DarwinUpdate& t) { t.tools_.add("ditto", reply("")); },
       "не удалось установить обновление: rename BUNDLE.update BUNDLE: No such file or directory",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.clearCalls();
    SetUp();
    c.arrange(*this);
    auto st = update(env());
    ASSERT_FALSE(st.ok());
    auto hd = tools_.calls("hdiutil");
    std::string mnt = hd.empty() ? "" : mountOf(hd[0]);
    std::string want = c.error;
    for (auto [from, to] : {std::pair<std::string, std::string>{"MNT", mnt}, {"BUNDLE", bundle_}}) {
      for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at)) {
        want.replace(at, from.size(), to);
        at += to.size();
      }
    }
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(diskState(), "bundle=old");
    EXPECT_EQ(!hd.empty() && tools_.callLines("hdiutil").back() == "detach " + mnt + " -force",
              c.detached);
    EXPECT_THAT(started_, IsEmpty());
  }
}

TEST_F(DarwinUpdate, OutsideAnAppBundleNothingIsDownloaded) {
  exe_ = root_.path() / "build" / "quorvantis";
  writeFile(exe_, "dev");
  auto st = update(env());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "обновление доступно только из установленного приложения (.app)");
  EXPECT_THAT(tools_.allCallLines(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_THAT(service_.log(), ::testing::Not(HasSubstr("/download/mac")));
}

TEST_F(DarwinUpdate, ABuildWithoutATeamIDUpdatesNothing) {
  for (const char* team : {"", "teamid1234", "TEAMID123"}) {
    UpdateEnv e = env();
    e.teamID = team;
    auto st = update(e);
    ASSERT_FALSE(st.ok()) << team;
    EXPECT_EQ(st.error().message(),
              "обновление не прошло проверку подписи: this build names no publisher team");
  }
  EXPECT_THAT(tools_.allCallLines(), IsEmpty());
  EXPECT_THAT(service_.log(), ::testing::Not(HasSubstr("/download/mac")));
  EXPECT_EQ(diskState(), "bundle=old");
}

TEST_F(DarwinUpdate, DownloadPastItsLimitFails) {
  // A listener that never answers: the TLS handshake waits until the limit ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  backend::Settings s = service_.settings();
  s.primaryHost = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  s.pinnedPort = std::to_string(ntohs(a.sin_port));
  backend::Client cp(s);
  UpdateEnv e = env();
  e.downloadLimit = std::chrono::milliseconds(300);
  fs::create_directories(tmp_);
  auto st = updateBundle(cp, e);
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("не удалось скачать обновление: "));
  EXPECT_THAT(tools_.allCallLines(), IsEmpty());
  EXPECT_EQ(diskState(), "bundle=old");
}

TEST_F(DarwinUpdate, RelaunchThatCannotStartLeavesTheNewVersionInstalled) {
  UpdateEnv e = env();
  e.startDetached = startInNewSession;
  e.shell = (root_.path() / "no-such-shell").string();
  auto st = update(e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "не удалось запланировать перезапуск: fork/exec " + e.shell +
                                      ": No such file or directory");
  EXPECT_EQ(diskState(), "bundle=new");
}

TEST(ShQuoteTest, MakesOneShellWord) {
  EXPECT_EQ(shQuote("/Applications/Quorvantis.app"), "'/Applications/Quorvantis.app'");
  EXPECT_EQ(shQuote("/Applications/VPN's/Q.app"), "'/Applications/VPN'\\''s/Q.app'");
  EXPECT_EQ(shQuote(""), "''");
}

}  // namespace
}  // namespace app
