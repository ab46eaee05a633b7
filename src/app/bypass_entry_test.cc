#include "app/bypass_entry.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "bypass/rule_set.h"
#include "status_assertions.h"

namespace app {
namespace {

using Kind = BypassEntry::Kind;
using Way = BypassEntry::Way;

TEST(BypassRules, TheServicesListFillsWhatTheUsersEntriesLeaveWithinTheHelpersLimits) {
  // A service list at the limits, with a bad line and one in capitals among them.
  std::vector<std::string> domains{"bad..line", "GOV.EXAMPLE"};
  for (size_t i = 0; domains.size() < bypass::kMaxDomains + 1; ++i) {
    domains.push_back(base::cat("s", i, ".example"));
  }
  std::vector<std::string> networks;
  for (uint32_t i = 0; networks.size() < bypass::kMaxNetworks; ++i) {
    networks.push_back("10." + std::to_string(i >> 8 & 0xff) + "." + std::to_string(i & 0xff) +
                       ".0/24");
  }
  const std::vector<BypassEntry> user{{Kind::Domain, "gov.example", Way::Tunnel},
                                      {Kind::Domain, "shop.example", Way::Direct},
                                      {Kind::Network, "192.168.7.0/24", Way::Direct}};
  session::Bypass b = bypassRules(domains, networks, true, user);
  EXPECT_EQ(b.domains.size() + b.tunnelDomains.size(), bypass::kMaxDomains);
  EXPECT_EQ(b.networks.size() + b.tunnelNetworks.size(), bypass::kMaxNetworks);
  EXPECT_EQ(b.domains.front(), "gov.example");
  EXPECT_EQ(b.domains.back(), "shop.example");
  EXPECT_EQ(b.networks.back(), "192.168.7.0/24");
  EXPECT_EQ(b.tunnelDomains, std::vector<std::string>{"gov.example"});

  // What the helper's door checks: it takes the whole set, and the user's tunnel entry wins.
  auto set = bypass::RuleSet::Build(b);
  ASSERT_OK(set);
  EXPECT_EQ((*set)->matchName("www.gov.example"), bypass::Way::Tunnel);
  EXPECT_EQ((*set)->matchName("s7.example"), bypass::Way::Direct);

  // Switched off: the user's entries alone.
  session::Bypass off = bypassRules(domains, networks, false, user);
  EXPECT_EQ(off, (session::Bypass{{"shop.example"}, {"192.168.7.0/24"}, {"gov.example"}, {}}));
}

TEST(BypassRules, EntriesAreWrittenInTheFormTheRulesMatch) {
  struct Case {
    Kind kind;
    const char* value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {Kind::Domain, "*.Bank.Example.", "bank.example"},
      {Kind::Domain, "пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {Kind::Domain, "a..b", nullptr},
      {Kind::Network, "192.168.7.19/24", "192.168.7.0/24"},
      {Kind::Network, "192.168.7.19/32", "192.168.7.19"},
      {Kind::Network, "0.0.0.0/0", "0.0.0.0/0"},
      {Kind::Network, "10.0.0.1/33", nullptr},
      {Kind::Network, "bank.example", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalizeBypassValue(c.kind, c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.value;
    } else {
      ASSERT_OK(r) << c.value;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace app
