#include "ipc/token.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/ip_literal.h"
#include "ipc/loopback_host.h"
#include "ipc/proc.h"
#include "status_assertions.h"

namespace ipc {
namespace {

TEST(TokenTest, MatchesOnlyTheWholeToken) {
  const std::string tok = "0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(tokenMatches(tok, tok));
  struct Case {
    const char* what;
    std::string expected, presented;
  } refused[] = {
      {"empty header", tok, ""},
      {"shorter", tok, tok.substr(0, tok.size() - 1)},
      {"longer", tok, tok + "0"},
      {"last character differs", tok, tok.substr(0, tok.size() - 1) + "e"},
      {"first character differs", tok, "1" + tok.substr(1)},
      {"upper case", tok, "0123456789ABCDEF0123456789abcdef0123456789abcdef"},
      {"no token configured", "", ""},
      {"no token configured, any header", "", "x"},
      {"embedded NUL", "ab", std::string("ab\0", 3)},
  };
  for (const auto& c : refused) EXPECT_FALSE(tokenMatches(c.expected, c.presented)) << c.what;
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-token-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFileTest, OwnerOnlyFileGivesTrimmedToken) {
  auto tok = readTokenFile(write("t", "  abc123\n", 0600));
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, "abc123");
  auto ro = readTokenFile(write("r", "xyz", 0400));
  ASSERT_OK(ro);
  EXPECT_EQ(*ro, "xyz");
}

TEST_F(TokenFileTest, RefusesFilesOthersCanUse) {
  struct Case {
    mode_t mode;
    std::string error;
  } cases[] = {
      {0640, "permissions 0640 let others use it; allow the owner only (chmod 600)"},
      {0604, "permissions 0604 let others use it; allow the owner only (chmod 600)"},
      {0620, "permissions 0620 let others use it; allow the owner only (chmod 600)"},
      {0666, "permissions 0666 let others use it; allow the owner only (chmod 600)"},
  };
  for (const auto& c : cases) {
    std::string path = write("t", "secret\n", c.mode);
    auto tok = readTokenFile(path);
    ASSERT_FALSE(tok.ok()) << c.mode;
    EXPECT_EQ(tok.error().message(), "token file " + path + ": " + c.error);
  }
}

TEST_F(TokenFileTest, RefusesOtherFaults) {
  std::string empty = write("e", " \n", 0600);
  EXPECT_EQ(readTokenFile(empty).error().message(), "token file " + empty + ": empty");
  std::string missing = dir_ + "/none";
  EXPECT_EQ(readTokenFile(missing).error().message(),
            "token file " + missing + ": No such file or directory");
  EXPECT_EQ(readTokenFile(dir_).error().message(), "token file " + dir_ + ": not a regular file");
  if (::geteuid() == 0) {
    std::string foreign = write("f", "secret", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(readTokenFile(foreign).error().message(),
              "token file " + foreign + ": owned by uid 65534, not by uid 0");
  }
}

TEST(ProcessAliveTest, NullSignalLiveness) {
  EXPECT_TRUE(processAlive(0));
  EXPECT_TRUE(processAlive(-1));
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(processAlive(1));  // someone else's process (EPERM) or ours as root: both alive
  EXPECT_FALSE(processAlive(int64_t{1} << 40));

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processAlive(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processAlive(child));
}

TEST(IpLiteralTest, LoopbackAndLiteralForms) {
  struct Case {
    const char* text;
    bool literal, loopback;
  } cases[] = {
      {"127.0.0.1", true, true},  {"127.255.0.9", true, true}, {"::1", true, true},
      {"0.0.0.0", true, false},   {"::", true, false},         {"10.0.0.1", true, false},
      {"::ffff:127.0.0.1", true, false},                       {"localhost", false, false},
      {"127.1", false, false},    {"[::1]", false, false},     {"fe80::1%lo", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::parseIPLiteral(c.text).has_value(), c.literal) << c.text;
    EXPECT_EQ(isLoopbackIP(c.text), c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace ipc
