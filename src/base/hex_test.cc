#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

#include "status_assertions.h"

namespace base {
namespace {

TEST(HexDecodeTest, OddLengthAndTrailingBadDigit) {
  EXPECT_EQ(base::hexDecode("0a1B").value(), (Bytes{0x0a, 0x1b}));
  EXPECT_EQ(base::hexDecode("abc").error().message(), "hex: odd length");
  EXPECT_EQ(base::hexDecode("abz").error().message(), "hex: invalid byte: U+007A 'z'");
  EXPECT_TRUE(base::hexDecode("")->empty());
}

TEST(HexEncodeTest, LowerCaseAndBackAgain) {
  const unsigned char raw[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(ByteView(raw, sizeof raw)), "000fa5ff");
  const std::string text("\xff\x00x\n", 4);
  EXPECT_EQ(hexEncode(text), "ff00780a");
  auto back = hexDecode(hexEncode(text));
  ASSERT_OK(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), text);
}

}  // namespace
}  // namespace base
