/*
 * Runs SavedSession on real files, in a fresh temporary folder for each test. Files come either
 * from Save, to show the round trip and the modes, or from writeRaw, which bypasses Save to plant
 * text and modes that Load must refuse. The refusal tests look for a part of the message, so that
 * a file turned down for the wrong reason fails as well.
 */
#include "ipc/saved_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "ipc/records.h"
#include "ipc/test_support.h"
#include "status_assertions.h"

namespace ipc {
namespace {

using namespace ipc::testing;
namespace fs = std::filesystem;

class SavedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/qv-saved-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";  // made by the first save
  }
  void TearDown() override { fs::remove_all(root_); }

  // Passes checkParams and has stayConnected set, so Load accepts it; the refusal cases each start
  // from it and spoil one thing.
  static session::Params record() {
    session::Params p;
    p.host = "203.0.113.7";
    p.port = 443;
    p.uuid = kUuid;
    p.publicKey = kPublicKey;
    p.shortID = "0a";
    p.serverName = "www.example.com";
    p.killSwitch = true;
    p.stayConnected = true;
    p.bypass.domains = {"example.org"};
    return p;
  }
  void writeRaw(const std::string& text, mode_t mode) {
    fs::create_directories(dir_);
    SavedSession s(dir_);
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes. The modes used here leave the owner write access, which lets the next case
    // overwrite the file.
    std::ofstream(s.path()) << text;
    ASSERT_EQ(::chmod(s.path().c_str(), mode), 0);
  }

  std::string root_, dir_;
};

TEST_F(SavedSessionTest, SavesRootOnlyAndReadsTheSameRecordBack) {
  SavedSession s(dir_);
  auto none = s.Load();
  // There are two layers: the result says whether Load worked, the optional inside it whether a
  // record was kept.
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  ASSERT_OK(s.Save(record()));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = s.Load();
  ASSERT_OK(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, record());

  // A save over a file someone loosened makes it root-only again; the replacement is atomic, so
  // no temporary file stays behind.
  ASSERT_EQ(::chmod(s.path().c_str(), 0644), 0);
  session::Params other = record();
  other.port = 8443;
  ASSERT_OK(s.Save(other));
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  back = s.Load();
  ASSERT_OK(back);
  EXPECT_EQ((*back)->port, 8443);

  ASSERT_OK(s.Remove());
  ASSERT_OK(s.Remove());  // gone already: still fine
  none = s.Load();
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
}

TEST_F(SavedSessionTest, RefusesFilesItCannotTrustAndSaysWhy) {
  // The first two cases use this valid text, so only their mode can be the cause of the refusal.
  const std::string good = base::dumpCompact(toJson(record()));
  session::Params notStaying = record();
  notStaying.stayConnected = false;
  session::Params badDns = record();
  badDns.dns = {"resolver.example"};
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string wantInError;
  } cases[] = {
      {"readable by others", good, 0644, "open to other users (mode 0644)"},
      {"writable by the group", good, 0620, "open to other users (mode 0620)"},
      {"torn", good.substr(0, good.size() / 2), 0600, "parse "},
      {"not JSON", "\x01\x02garbage", 0600, "parse "},
      {"wrong type", R"({"port":"443"})", 0600, "parse "},
      {"fails the door's checks", base::dumpCompact(toJson(badDns)), 0600,
       "dns server \"resolver.example\" is not an IP address"},
      {"without the wish", base::dumpCompact(toJson(notStaying)), 0600,
       "not a record to stay connected"},
  };
  for (const Case& c : cases) {
    writeRaw(c.text, c.mode);
    auto got = SavedSession(dir_).Load();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.wantInError), std::string::npos)
        << c.name << ": " << got.error().message();
    // The error names the file and never carries the credentials.
    EXPECT_NE(got.error().message().find("stay.json"), std::string::npos) << c.name;
    // The uuid is in the text of both mode cases, for example, and still must not show up in the
    // error.
    EXPECT_EQ(got.error().message().find(kUuid), std::string::npos) << c.name;
  }
}

TEST_F(SavedSessionTest, RefusesALinkAndDoesNotWriteThroughIt) {
  SavedSession s(dir_);
  ASSERT_OK(s.Save(record()));
  const std::string elsewhere = root_ + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  // The name has to be free first, because create_symlink fails on an existing one.
  fs::remove(s.path());
  fs::create_symlink(elsewhere, s.path());
  auto got = s.Load();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("symbolic link"), std::string::npos)
      << got.error().message();
  // Save sees the link itself through lstat and gives up before writing; the target's text below
  // confirms it.
  EXPECT_FALSE(s.Save(record()).ok());
  std::ifstream in(elsewhere);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST_F(SavedSessionTest, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  writeRaw(base::dumpCompact(toJson(record())), 0600);
  SavedSession s(dir_);
  // Root can still open the file and its mode stays 0600, so the owner check is what refuses it.
  ASSERT_EQ(::chown(s.path().c_str(), 65534, 65534), 0);
  auto got = s.Load();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("owned by uid 65534"), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace ipc
