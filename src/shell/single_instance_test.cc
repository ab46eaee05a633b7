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
  ASSERT_TRUE(first.ok()) << first.error().message();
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
  ASSERT_TRUE(second.ok()) << second.error().message();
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
    ASSERT_TRUE(claim.ok()) << claim.error().message();
    ASSERT_NE(*claim, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's own";
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderAPrivateFolderUnderTmpIsUsed) {
  unsetenv("XDG_RUNTIME_DIR");
  std::string name = "qv-instance-test-" + std::to_string(getpid());
  auto path = instanceSocketPath(name);
  ASSERT_TRUE(path.ok()) << path.error().message();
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
