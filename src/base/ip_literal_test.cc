#include "base/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(IpLiteralTest, TextForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3.4.", false},
      {"1..3.4", false},
      {"01.2.3.4", false},
      {"1.2.3.4 ", false},
      {"::", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7::8", false},
      {"1::2::3", false},
      {":1::2", false},
      {"1:2:", false},
      {"12345::", false},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:1.2.3.4", false},
      {"1.2.3.4::", false},
      {"::ffff:1.2.3", false},
      {"g::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPLiteral(c.text).has_value(), c.ok) << c.text;
  auto v6 = parseIPv6("1:2::7:8");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::array<uint8_t, 16>{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 8}));
}

TEST(IPTextTest, IsIPv4) {
  for (const char* yes :
       {"192.168.1.1", "0.0.0.0", "255.255.255.255", "::ffff:10.0.0.1", "::FFFF:10.0.0.1"}) {
    EXPECT_TRUE(isIPv4(yes)) << yes;
  }
  for (const char* no : {"", "link#17", "192.168.1", "192.168.1.256", "01.2.3.4", "::1",
                         "2001:db8::1", "1.2.3.4 ", "en0", "1.2.3.4/32"}) {
    EXPECT_FALSE(isIPv4(no)) << no;
  }
  EXPECT_FALSE(isIPv4(std::string_view("1.2.3.4\0x", 9)));
}

TEST(IPTextTest, CanonicalForms) {
  EXPECT_EQ(canonicalIP("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(canonicalIP("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(canonicalIP("8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(canonicalIP("8.8.8.8\nnameserver 6.6.6.6"), std::nullopt);
  EXPECT_EQ(canonicalIP("dns.example"), std::nullopt);
}

// The standard text is the C library's: lower case, the longest run of two or more zero groups
// (the first of equal ones) as "::", the old IPv4-compatible form dotted.
TEST(IPTextTest, StandardTextOfIPv6) {
  struct Case {
    const char* text;
    const char* standard;
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::0102:0304", "::1.2.3.4"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"0:0:0:0:0:1:0:0", "::1:0:0"},
      {"fe80:0000:0000:0000:0204:61ff:fe9d:f156", "fe80::204:61ff:fe9d:f156"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalIP(c.text), c.standard) << c.text;
}

TEST(IPTextTest, IPv4Value) {
  EXPECT_EQ(ipv4Value("10.0.0.1"), 0x0a000001u);
  EXPECT_EQ(ipv4Value("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(ipv4Value("::ffff:10.0.0.1"), std::nullopt);
  EXPECT_EQ(ipv4Value("10.0.0"), std::nullopt);
}

}  // namespace
}  // namespace base
