#include "tunnel/hostnet/wake_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/sleep_clock.h"
#include "status_assertions.h"
#include "tunnel/hostnet/wake_watch_posix.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

class SleepHookFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-wake-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    base::setSleepClockOffset(0s);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

// Only a file that no one but root can have written moves the helper's clock.
TEST_F(SleepHookFile, TakenOnlyFromRootsOwnFileWithANumberInIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the hook takes root's files only";
  struct Case {
    const char* name;
    const char* text;
    mode_t mode;
    bool otherOwner;
    const char* error;  // empty: taken
  };
  const Case cases[] = {
      {"plain", "28800\n", 0600, false, ""},
      {"readable", "60", 0644, false, ""},
      {"group-writable", "60", 0664, false, "writable by no one else"},
      {"world-writable", "60", 0606, false, "writable by no one else"},
      {"not-roots", "60", 0600, true, "must be root's"},
      {"words", "eight hours", 0600, false, "not a number"},
      {"negative", "-5", 0600, false, "not a number"},
      {"empty", "", 0600, false, "not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.text, c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    auto got = readSleepOffsetFile(path);
    if (*c.error == '\0') {
      ASSERT_OK(got);
      EXPECT_EQ(*got, std::chrono::seconds(std::stoll(c.text)));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  const std::string target = write("target", "60", 0600);
  std::filesystem::create_symlink(target, dir_ + "/link");
  EXPECT_FALSE(readSleepOffsetFile(dir_ + "/link").ok()) << "a link is not followed";
  EXPECT_FALSE(readSleepOffsetFile(dir_ + "/missing").ok());
}

// The hook is seen the way a real sleep is: the clocks jump apart, once.
TEST_F(SleepHookFile, MovingTheFileIsOneWake) {
  if (geteuid() != 0) GTEST_SKIP() << "the hook takes root's files only";
  const std::string path = write("offset", "0", 0600);
  ClockWakeWatch w(path);
  std::chrono::nanoseconds slept{};
  EXPECT_FALSE(w.Woke(&slept));
  write("offset", "28800", 0600);
  EXPECT_TRUE(w.Woke(&slept));
  EXPECT_GT(slept, 8h - 1s);
  EXPECT_FALSE(w.Woke(&slept));
}

}  // namespace
}  // namespace tunnel
