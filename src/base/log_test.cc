#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace base {
namespace {

TEST(LogTest, StampIsLocalTimeThenBlankThenText) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(stampLine(when, "helper: start"), "2026/03/04 05:06:07 helper: start\n");
}

TEST(LogTest, LineGoesToStandardErrorWhole) {
  testing::internal::CaptureStderr();
  logLine("net: hello");
  std::string got = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} net: hello\n)")))
      << got;
}

}  // namespace
}  // namespace base
