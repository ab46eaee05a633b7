#include "vlessmini/relay/bypass_route.h"

#include <gtest/gtest.h>

#include <string>

#include "status_assertions.h"

namespace vlessmini {
namespace {

std::string host(std::string_view text) {
  return parseHTTPHost({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST(BypassRoute, HttpHostOfTheFirstBytes) {
  struct Case {
    const char* bytes;
    const char* want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Www.Gov.RU\r\n\r\n", "www.gov.ru"},
      {"POST /x HTTP/1.0\r\nUser-Agent: a\r\nhost:\tshop.example:8080 \r\n\r\n", "shop.example"},
      {"GET / HTTP/1.1\r\nX-Host: a.example\r\nHost: b.example\r\n", "b.example"},
      {"GET / HTTP/1.1\r\nHost: b.exa", ""},          // the line is cut short
      {"GET / HTTP/1.1\r\n\r\nHost: late.example\r\n", ""},  // past the header's end
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: bad name\r\n\r\n", ""},
      {"get / HTTP/1.1\r\nHost: a.example\r\n\r\n", ""},
      {"GET / SPDY/3\r\nHost: a.example\r\n\r\n", ""},
      {"\x16\x03\x01\x02\x00", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host(c.bytes), c.want) << c.bytes;
}

TEST(BypassRoute, LearnedAddressesFollowTheRulesInForceAndExpire) {
  session::Bypass lists;
  lists.domains = {"gov.ru"};
  lists.tunnelDomains = {"secret.gov.ru"};
  lists.tunnelNetworks = {"10.0.0.0/8"};
  auto rules = bypass::RuleSet::Build(lists);
  ASSERT_OK(rules);
  BypassAddresses learned;
  const auto t0 = BypassAddresses::Clock::now();
  learned.learn(0x01020304, "www.gov.ru", std::chrono::seconds(60), t0);
  learned.learn(0x01020305, "secret.gov.ru", std::chrono::seconds(60), t0);
  learned.learn(0x0a000001, "www.gov.ru", std::chrono::seconds(60), t0);

  auto way = bypassByAddress(**rules, learned, 0x01020304);
  ASSERT_TRUE(way.has_value());
  EXPECT_EQ(way->way, bypass::Way::Direct);
  EXPECT_EQ(way->reason, BypassReason::Learned);
  EXPECT_EQ(bypassByAddress(**rules, learned, 0x01020305)->way, bypass::Way::Tunnel);
  // A network entry comes before what DNS taught.
  EXPECT_EQ(bypassByAddress(**rules, learned, 0x0a000001)->reason, BypassReason::Network);
  EXPECT_FALSE(bypassByAddress(**rules, learned, 0x01020306).has_value());
  EXPECT_FALSE(learned.nameOf(0x01020304, t0 + std::chrono::seconds(61)).has_value());

  // Bounded: at the limit the expired entries go first, then the one closest to its end.
  BypassAddresses full;
  for (uint32_t i = 0; i < BypassAddresses::kMaxEntries; ++i) {
    full.learn(i, "a.gov.ru", std::chrono::seconds(i == 7 ? 10 : 100 + i), t0);
  }
  full.learn(1u << 30, "b.gov.ru", std::chrono::seconds(1000), t0);
  EXPECT_EQ(full.size(), BypassAddresses::kMaxEntries);
  EXPECT_FALSE(full.nameOf(7, t0).has_value());
  EXPECT_TRUE(full.nameOf(1u << 30, t0).has_value());
  full.learn(1u << 29, "c.gov.ru", std::chrono::seconds(100), t0 + std::chrono::seconds(105));
  EXPECT_EQ(full.size(), BypassAddresses::kMaxEntries - 5);  // 0..5 had ended; one added
}

}  // namespace
}  // namespace vlessmini
