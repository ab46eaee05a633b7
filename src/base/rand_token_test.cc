#include "base/rand_token.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "status_assertions.h"

namespace base {
namespace {

TEST(RandTokenTest, FortyEightLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = randToken();
    ASSERT_OK(t);
    EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{48}"))) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace base
