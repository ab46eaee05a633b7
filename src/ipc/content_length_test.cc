/*
 * Checks parseContentLength against a table of accepted and refused texts.
 */
#include "ipc/content_length.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ipc {
namespace {

TEST(ContentLength, OnlyPlainDecimalNumbersAreLengths) {
  // The two longest rows assume a 64-bit size_t: 18446744073709551615 just fits, and one more
  // overflows.
  struct Case {
    const char* text;
    std::optional<size_t> want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"187", 187},
      {"0010", 10},
      {"18446744073709551615", SIZE_MAX},
      {"18446744073709551616", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5, 5", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The text is printed on failure because all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ipc
