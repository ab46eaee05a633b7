#include "vlessmini/dns/ad_domains.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vlessmini {
namespace {

TEST(AdDomainsTest, ShapeOfTheList) {
  const auto& domains = adDomains();
  EXPECT_EQ(domains.size(), 70u);
  int twoLabels = 0;
  int threeLabels = 0;
  for (std::string_view d : domains) {
    auto dots = std::count(d.begin(), d.end(), '.');
    twoLabels += dots == 1;
    threeLabels += dots == 2;
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    })) << d;
    EXPECT_NE(d.front(), '.') << d;
    EXPECT_NE(d.back(), '.') << d;
    // An entry under another entry would be dead weight.
    std::string_view parent = d.substr(d.find('.') + 1);
    EXPECT_FALSE(domains.contains(parent)) << d;
  }
  EXPECT_EQ(twoLabels, 54);
  EXPECT_EQ(threeLabels, 16);
}

TEST(AdDomainsTest, BlocksListedNamesAndTheirSubdomainsOnly) {
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {
      {"doubleclick.net", true},
      {"ad.doubleclick.net", true},
      {"a.b.c.doubleclick.net", true},
      {"mc.yandex.ru", true},
      {"x.mc.yandex.ru", true},
      {"yandex.ru", false},  // only the listed host of a larger provider
      {"www.facebook.com", false},
      {"notdoubleclick.net", false},
      {"doubleclick.net.example.com", false},
      {"net", false},
      {"", false},
      {".", false},
      {"doubleclick.net.", false},  // names come without the trailing dot
  };
  for (const auto& c : cases) EXPECT_EQ(isAdBlocked(c.name), c.blocked) << c.name;
}

}  // namespace
}  // namespace vlessmini
