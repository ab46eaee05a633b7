#include "shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "status_assertions.h"

namespace shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-instance-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) saved_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_, saved_;
};

TEST_F(SingleInstanceTest, ASecondClaimKnocksAndTheFirstIsAskedToShow) {
  auto first = SingleInstance::Claim("qv");
  ASSERT_OK(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->path(), dir_ + "/qv.sock");

  // The first answers on its own thread, as the shell's main loop would.
  bool shown = false;
  std::thread answer([&] {
    pollfd p{(*first)->fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) shown = (*first)->Answer();
  });
  auto second = SingleInstance::Claim("qv");
  answer.join();
  ASSERT_OK(second);
  EXPECT_EQ(*second, nullptr);
  EXPECT_TRUE(shown);
}

TEST_F(SingleInstanceTest, ASocketLeftBehindIsTakenOverAndRemovedAtTheEnd) {
  std::string path = dir_ + "/qv.sock";
  {
    // A listener that died: its socket file stays, nobody accepts.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  {
    auto claim = SingleInstance::Claim("qv");
    ASSERT_OK(claim);
    ASSERT_NE(*claim, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's own";
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A quitting application gives its name up while it still finishes its shut-down: a start in
// that time gets the name at once, and the old claim ending later leaves the new one alone.
TEST_F(SingleInstanceTest, AReleasedNameIsClaimedAgainAndTheOldClaimLeavesTheNewOneAlone) {
  auto first = SingleInstance::Claim("qv");
  ASSERT_TRUE(first.ok() && *first != nullptr);
  (*first)->Release();
  auto second = SingleInstance::Claim("qv");
  ASSERT_OK(second);
  ASSERT_NE(*second, nullptr) << "the released name was claimed, not knocked on";
  first->reset();  // the old process ends after the new one started
  EXPECT_EQ(access((dir_ + "/qv.sock").c_str(), F_OK), 0) << "the new claim's socket stays";

  // And the new claim answers a later start.
  bool shown = false;
  std::thread answer([&] {
    pollfd p{(*second)->fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) shown = (*second)->Answer();
  });
  auto third = SingleInstance::Claim("qv");
  answer.join();
  ASSERT_OK(third);
  EXPECT_EQ(*third, nullptr);
  EXPECT_TRUE(shown);
}

// A knock that arrives just as the holder lets the name go is dropped unanswered; the start asks
// again and takes the name over instead of failing.
TEST_F(SingleInstanceTest, AKnockDroppedByAReleasingHolderEndsInATakeOver) {
  auto first = SingleInstance::Claim("qv");
  ASSERT_TRUE(first.ok() && *first != nullptr);
  std::thread release([&] {
    pollfd p{(*first)->fd(), POLLIN, 0};
    (void)poll(&p, 1, 10000);  // the knock is waiting in the backlog, unanswered
    (*first)->Release();
  });
  auto second = SingleInstance::Claim("qv");
  release.join();
  ASSERT_OK(second);
  EXPECT_NE(*second, nullptr);
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderAPrivateFolderUnderTmpIsUsed) {
  unsetenv("XDG_RUNTIME_DIR");
  std::string name = "qv-instance-test-" + std::to_string(getpid());
  auto path = instanceSocketPath(name);
  ASSERT_OK(path);
  std::string folder = "/tmp/" + name + "-" + std::to_string(getuid());
  EXPECT_EQ(*path, folder + "/instance.sock");
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may write to is refused.
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(instanceSocketPath(name).ok());
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace shell
