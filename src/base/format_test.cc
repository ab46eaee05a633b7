#include "base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"en0", R"("en0")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80", R"("\xe2\x80")"},        // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong encoding
      {"Привет", "\"Привет\""},             // printable UTF-8 stays
      {"\u00ad\u2028", R"("\u00ad\u2028")"},  // invisible characters are escaped
      {"🛡️", "\"🛡️\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatTest, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},          {1500ns, "1.5µs"},     {250ms, "250ms"},
      {1ms, "1ms"},      {1234567ns, "1.234567ms"}, {10s, "10s"},      {1500ms, "1.5s"},
      {90s, "1m30s"},    {60s, "1m0s"},         {3723s, "1h2m3s"},     {3600s, "1h0m0s"},
      {-250ms, "-250ms"}, {-90s, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
  EXPECT_EQ(formatDuration(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s");
}

TEST(FormatTest, ListsBoolsAndCat) {
  EXPECT_EQ(formatList({"1.1.1.1", "8.8.8.8"}), "[1.1.1.1 8.8.8.8]");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatBool(true), "true");
  EXPECT_EQ(formatBool(false), "false");
  EXPECT_EQ(cat("gui-pid=", int64_t{-3}, " daemon=", true, ' ', std::string("x")),
            "gui-pid=-3 daemon=true x");
}

}  // namespace
}  // namespace base
