#include "app/helper_token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "status_assertions.h"

namespace app {
namespace {

TEST(HelperTokenTest, SourcesAndPrecedence) {
  char tmpl[] = "/tmp/qv-tok-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string file = tmpl;
  std::ofstream(file) << "from-file\n";
  ::chmod(file.c_str(), 0600);

  EnvLookup noEnv = [](const char*) { return std::optional<std::string>(); };
  EnvLookup env = [](const char* name) {
    return std::string(name) == kTokenEnv ? std::optional<std::string>("from-env") : std::nullopt;
  };
  struct Case {
    std::string token, tokenFile;
    EnvLookup env;
    std::string want;  // or the error text when it starts with "!"
  } cases[] = {
      {"cmd", "", env, "cmd"},
      {"", file, env, "from-file"},
      {"", "", env, "from-env"},
      {"", "", noEnv, ""},
      {"cmd", file, noEnv, "!give the token with -token or -token-file, not both"},
  };
  for (const auto& c : cases) {
    Options o;
    o.token = c.token;
    o.tokenFile = c.tokenFile;
    auto got = resolveHelperToken(o, c.env);
    if (c.want.rfind("!", 0) == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  ::chmod(file.c_str(), 0644);
  Options o;
  o.tokenFile = file;
  EXPECT_FALSE(resolveHelperToken(o, env).ok());  // a readable file is not replaced by the env
  ::unlink(file.c_str());
}

TEST(HelperTokenTest, TakeEnvRemovesTheVariable) {
  ::setenv("QV_TEST_TAKE", "secret", 1);
  EXPECT_EQ(takeEnv("QV_TEST_TAKE"), std::optional<std::string>("secret"));
  EXPECT_EQ(std::getenv("QV_TEST_TAKE"), nullptr);
  EXPECT_EQ(takeEnv("QV_TEST_TAKE"), std::nullopt);
}

}  // namespace
}  // namespace app
