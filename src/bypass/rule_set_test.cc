#include "bypass/rule_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/format.h"
#include "base/ip_literal.h"
#include "bypass/domain_name.h"
#include "status_assertions.h"

namespace bypass {
namespace {

TEST(DomainName, NormalFormOfEntries) {
  struct Case {
    const char* entry;
    const char* want;
  };
  const Case cases[] = {
      {"ru", "ru"},
      {"WWW.Gov.RU", "www.gov.ru"},
      {"example.com.", "example.com"},
      {".example.com", "example.com"},
      {"*.example.com", "example.com"},
      {"_dmarc.example.com", "_dmarc.example.com"},
      {"xn--p1ai", "xn--p1ai"},
      // IDN labels become punycode (RFC 3492's own samples and well-known names), upper case
      // lowered first; ideographic full stops separate labels.
      {"рф", "xn--p1ai"},
      {"ПРЕЗИДЕНТ.РФ", "xn--d1abbgf6aiiy.xn--p1ai"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},
      {"bücher。example", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto got = normalizeDomain(c.entry);
    ASSERT_OK(got) << c.entry;
    EXPECT_EQ(*got, c.want) << c.entry;
  }
}

TEST(DomainName, RefusesWhatIsNotAName) {
  struct Case {
    std::string entry;
    const char* why;  // part of the message
  };
  const Case cases[] = {
      {"", "empty name"},
      {".", "empty name"},
      {"a..b", "empty label"},
      {"exa mple.com", "has a character other than"},
      {"example.com/path", "has a character other than"},
      {"-bad.com", "starts or ends with '-'"},
      {"bad-.com", "starts or ends with '-'"},
      {"ab--cd.com", "third and fourth"},
      {std::string(64, 'a') + ".com", "longer than 63"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       "longer than 253"},
      {"bad\xff.com", "not valid UTF-8"},
      {"bad\xc0\xaf.com", "not valid UTF-8"},  // overlong '/'
      {"\xd1", "not valid UTF-8"},             // cut short
      {"a\xc2\xa0" "b.com", "space, control"},  // no-break space
  };
  for (const auto& c : cases) {
    auto got = normalizeDomain(c.entry);
    ASSERT_FALSE(got.ok()) << c.entry << " gave " << *got;
    EXPECT_NE(got.error().message().find(c.why), std::string::npos)
        << c.entry << ": " << got.error().message();
  }
}

TEST(Network, ParsesAndClearsHostBits) {
  auto n = parseNetwork("10.1.2.3/8");
  ASSERT_OK(n);
  EXPECT_EQ(*n, (Network{0x0a000000, 8}));
  EXPECT_EQ(*parseNetwork("192.0.2.7"), (Network{0xc0000207, 32}));
  EXPECT_EQ(*parseNetwork("0.0.0.0/0"), (Network{0, 0}));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "10.0.0/8",
                          "example.com", "::1/128", "10.0.0.0/008", ""}) {
    EXPECT_FALSE(parseNetwork(bad).ok()) << bad;
  }
}

std::shared_ptr<const RuleSet> build(const session::Bypass& b) {
  auto set = RuleSet::Build(b);
  EXPECT_OK(set);
  return set.ok() ? *set : nullptr;
}

uint32_t ip(const char* text) { return *base::ipv4Value(text); }

TEST(RuleSet, NamesMatchOnLabelBoundariesAndTheMostSpecificDecides) {
  session::Bypass b;
  b.domains = {"ru", "example.com", "keep.example.com", "Пример.рф"};
  b.tunnelDomains = {"vk.ru", "example.com", "deep.keep.example.com"};
  auto set = build(b);
  ASSERT_NE(set, nullptr);
  struct Case {
    const char* name;
    std::optional<Way> want;
  };
  const Case cases[] = {
      {"ru", Way::Direct},
      {"www.gov.ru", Way::Direct},
      {"WWW.GOV.RU.", Way::Direct},
      {"guru", std::nullopt},
      {"gov.guru", std::nullopt},
      {"ru.com", std::nullopt},
      {"vk.ru", Way::Tunnel},             // the longer tunnel suffix
      {"m.vk.ru", Way::Tunnel},
      {"xvk.ru", Way::Direct},            // not under vk.ru: the shorter "ru" decides
      {"example.com", Way::Tunnel},       // the same suffix both ways: the tunnel entry wins
      {"a.example.com", Way::Tunnel},
      {"keep.example.com", Way::Direct},  // a longer direct suffix beats a shorter tunnel one
      {"x.keep.example.com", Way::Direct},
      {"deep.keep.example.com", Way::Tunnel},
      {"xn--e1afmkfd.xn--p1ai", Way::Direct},
      {"www.XN--E1AFMKFD.xn--p1ai", Way::Direct},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(set->matchName(c.name), c.want) << c.name;
  std::string tooLong(300, 'a');
  EXPECT_EQ(set->matchName(tooLong + ".ru"), std::nullopt);
  EXPECT_TRUE(set->hasDirectNames());
}

TEST(RuleSet, AddressesTakeTheLongestPrefix) {
  session::Bypass b;
  b.networks = {"10.0.0.0/8", "192.168.1.0/24", "10.1.1.0/24", "203.0.113.9", "100.64.0.0/10"};
  b.tunnelNetworks = {"10.1.0.0/16", "192.168.1.0/24", "100.64.0.0/10"};
  auto set = build(b);
  ASSERT_NE(set, nullptr);
  struct Case {
    const char* addr;
    std::optional<Way> want;
  };
  const Case cases[] = {
      {"10.200.0.1", Way::Direct},     {"10.1.2.3", Way::Tunnel},
      {"10.1.1.7", Way::Direct},       {"192.168.1.20", Way::Tunnel},
      {"192.168.2.1", std::nullopt},   {"203.0.113.9", Way::Direct},
      {"203.0.113.10", std::nullopt},  {"11.0.0.1", std::nullopt},
      {"100.100.0.1", Way::Tunnel},
  };
  for (const auto& c : cases) EXPECT_EQ(set->matchAddress(ip(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(set->hasDirectNames());

  session::Bypass all;
  all.networks = {"0.0.0.0/0"};
  all.tunnelNetworks = {"0.0.0.0/1"};
  set = build(all);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->matchAddress(ip("200.1.1.1")), Way::Direct);
  EXPECT_EQ(set->matchAddress(ip("1.1.1.1")), Way::Tunnel);
}

TEST(RuleSet, ABadEntryIsNamedAndNothingIsBuilt) {
  struct Case {
    std::vector<std::string> session::Bypass::*list;
    std::vector<std::string> entries;
    const char* want;
  };
  const Case cases[] = {
      {&session::Bypass::domains, {"ok.com", "a..b"}, R"(bypass domains: "a..b": empty label)"},
      {&session::Bypass::tunnelDomains, {"bad domain"}, R"(bypass tunnel_domains: "bad domain": label)"},
      {&session::Bypass::networks, {"10.0.0.0/8", "10.0.0.0/40"},
       R"(bypass networks: "10.0.0.0/40": the prefix)"},
      {&session::Bypass::tunnelNetworks, {"example.com"},
       R"(bypass tunnel_networks: "example.com": not an IPv4)"},
  };
  for (const auto& c : cases) {
    session::Bypass lists;
    lists.*c.list = c.entries;
    auto set = RuleSet::Build(lists);
    ASSERT_FALSE(set.ok()) << c.want;
    EXPECT_EQ(set.error().message().rfind(c.want, 0), 0u) << set.error().message();
  }
}

TEST(RuleSet, LimitsCountDirectAndTunnelEntriesTogether) {
  session::Bypass b;
  for (size_t i = 0; i < kMaxDomains; ++i) {
    (i % 2 ? b.domains : b.tunnelDomains).push_back(base::cat("d", i, ".example"));
  }
  for (size_t i = 0; i < kMaxNetworks; ++i) {
    (i % 2 ? b.networks : b.tunnelNetworks)
        .push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  auto set = build(b);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->nameCount(), kMaxDomains);
  EXPECT_EQ(set->networkCount(), kMaxNetworks);
  EXPECT_EQ(set->matchName("www.d7.example"), Way::Direct);
  EXPECT_EQ(set->matchAddress(ip("10.0.7.1")), Way::Direct);
  EXPECT_EQ(set->matchAddress(ip("10.0.8.1")), Way::Tunnel);

  b.tunnelDomains.push_back("one-more.example");
  auto over = RuleSet::Build(b);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "bypass: 50001 domains, at most 50000");
  b.tunnelDomains.pop_back();
  b.networks.push_back("192.0.2.0/24");
  over = RuleSet::Build(b);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "bypass: 20001 networks, at most 20000");
}

}  // namespace
}  // namespace bypass
