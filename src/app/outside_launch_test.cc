#include "app/outside_launch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace app {
namespace {

TEST(OutsideLaunchTest, StatusLines) {
  const struct {
    const char* line;
    int code;  // -1: not an answer
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1 409 Conflict", 409},
      {"HTTP/1.0 500 x", 500},
      {"HTTP/1.1 20", -1},
      {"HTTP/2 200 OK", -1},
      {"HTTP/1.1 2x0 OK", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto code = httpStatusOf(c.line);
    if (c.code < 0) {
      EXPECT_FALSE(code) << c.line;
    } else {
      ASSERT_TRUE(code) << c.line;
      EXPECT_EQ(*code, c.code) << c.line;
    }
  }
}

TEST(OutsideLaunchTest, TheTokenComesFromThePreferences) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qv-outside-prefs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    const char* text;
    const char* token;  // empty: an error
  } cases[] = {
      {R"({"ad_block": true, "helper_token": "abc123"})", "abc123"},
      {R"({"helper_token": ""})", ""},
      {R"({"helper_token": 5})", ""},
      {R"({"ad_block": true})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / "prefs.json").string();
    std::ofstream(path) << c.text;
    auto token = tokenFromPrefs(path);
    if (*c.token) {
      ASSERT_TRUE(token) << c.text;
      EXPECT_EQ(*token, c.token);
    } else {
      EXPECT_FALSE(token) << c.text;
    }
  }
  EXPECT_FALSE(tokenFromPrefs((dir / "missing.json").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app
