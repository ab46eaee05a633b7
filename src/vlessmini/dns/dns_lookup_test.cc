#include "vlessmini/dns/dns_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "vlessmini/dns/dns.h"
#include "vlessmini/dns/dns_test_util.h"

namespace vlessmini {
namespace {

using base::Bytes;
using testing::makeQuery;
using namespace std::chrono_literals;

class DnsLookupTest : public ::testing::Test {
 protected:
  DnsClock::time_point now_ = DnsClock::time_point(1000s);
  DnsCache cache_{[this] { return now_; }};
  static constexpr const char* kSessionDns = "10.0.0.53";

  void SetUp() override { cache_.setTrustedServers({kSessionDns, "10.0.0.54"}); }

  // The whole lookup with `upstream` standing in for the exchange with the server; counts the
  // exchanges made.
  std::optional<Bytes> lookup(const Bytes& q, bool adBlock, const Bytes& upstream,
                              const std::string& server = kSessionDns) {
    auto local = dnsAnswerLocally(q, adBlock, cache_);
    if (local.kind != DnsLocalKind::Upstream) return local.answer;
    ++exchanges_;
    if (!dnsAcceptUpstream(q, upstream, server, local.noted, cache_)) return std::nullopt;
    return upstream;
  }

  // An upstream answer to `q` with a marker in its last byte.
  static Bytes answerFor(const Bytes& q, uint8_t marker) {
    Bytes a = q;
    a[2] |= 0x80;
    a.push_back(marker);
    return a;
  }

  int exchanges_ = 0;
};

TEST_F(DnsLookupTest, LocalAnswersComeFirst) {
  Bytes aaaa = makeQuery(1, "doubleclick.net", kDnsTypeAAAA);
  for (bool adBlock : {false, true}) {
    auto r = dnsAnswerLocally(aaaa, adBlock, cache_);
    EXPECT_EQ(r.kind, DnsLocalKind::NoData);
    EXPECT_EQ(r.answer, dnsNoData(aaaa));
  }
  EXPECT_EQ(dnsAnswerLocally(Bytes(11), true, cache_).kind, DnsLocalKind::Drop);

  struct Case {
    std::string name;
    uint16_t type;
    bool adBlock;
    DnsLocalKind kind;
  } cases[] = {
      {"doubleclick.net", kDnsTypeA, true, DnsLocalKind::Blocked},
      {"Stats.G.DoubleClick.NET", kDnsTypeA, true, DnsLocalKind::Blocked},
      {"doubleclick.net", 16, true, DnsLocalKind::Blocked},
      {"doubleclick.net", kDnsTypeA, false, DnsLocalKind::Upstream},
      {"notdoubleclick.net", kDnsTypeA, true, DnsLocalKind::Upstream},
      {"example.com", kDnsTypeA, true, DnsLocalKind::Upstream},
  };
  for (const auto& c : cases) {
    auto r = dnsAnswerLocally(makeQuery(2, c.name, c.type), c.adBlock, cache_);
    EXPECT_EQ(r.kind, c.kind) << c.name;
  }
  // A name written with a compression pointer is never blocked.
  Bytes ptr = makeQuery(3, "", kDnsTypeA);
  ptr.insert(ptr.begin() + 12, {0xc0, 0x0c});
  EXPECT_EQ(dnsAnswerLocally(ptr, true, cache_).kind, DnsLocalKind::Upstream);
  // A blocked query cut before its class still counts as blocked but gets no answer.
  Bytes cut = makeQuery(4, "doubleclick.net", kDnsTypeA);
  cut.pop_back();
  auto r = dnsAnswerLocally(cut, true, cache_);
  EXPECT_EQ(r.kind, DnsLocalKind::Blocked);
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(DnsLookupTest, CachedForSixtySecondsWithTheQuerysOwnId) {
  Bytes first = makeQuery(0x1111, "example.com", kDnsTypeA);
  Bytes up = answerFor(first, 1);
  EXPECT_EQ(lookup(first, false, up), up);
  EXPECT_EQ(exchanges_, 1);

  now_ += 59s;
  Bytes second = makeQuery(0x2222, "example.com", kDnsTypeA);
  second[2] = 0x00;  // other flags share the entry too
  auto cached = lookup(second, false, answerFor(second, 2));
  ASSERT_TRUE(cached);
  EXPECT_EQ(exchanges_, 1);
  EXPECT_EQ((*cached)[0], 0x22);
  EXPECT_EQ((*cached)[1], 0x22);
  EXPECT_EQ(Bytes(cached->begin() + 2, cached->end()), Bytes(up.begin() + 2, up.end()));

  now_ += 1s;  // 60 s after the store: expired
  EXPECT_EQ(lookup(second, false, answerFor(second, 3))->back(), 3);
  EXPECT_EQ(exchanges_, 2);
}

// The cache's clock counts the sleep: after a night an answer from the evening is not served,
// and the wake's clean-up drops it while keeping one stored since.
TEST_F(DnsLookupTest, AfterANightTheEveningsAnswersAreGone) {
  Bytes evening = makeQuery(1, "evening.example", kDnsTypeA);
  ASSERT_TRUE(lookup(evening, false, answerFor(evening, 1)));
  now_ += 8h;
  Bytes morning = makeQuery(2, "morning.example", kDnsTypeA);
  ASSERT_TRUE(lookup(morning, false, answerFor(morning, 2)));
  const size_t bothBytes = cache_.bytes();

  EXPECT_EQ(cache_.dropExpired(), 1u);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_LT(cache_.bytes(), bothBytes);
  EXPECT_EQ(lookup(evening, false, answerFor(evening, 3))->back(), 3);
  EXPECT_EQ(lookup(morning, false, {})->back(), 2);
  EXPECT_EQ(exchanges_, 3);
}

TEST_F(DnsLookupTest, KeyIsEverythingAfterTheHeader) {
  Bytes plain = makeQuery(1, "example.com", kDnsTypeA);
  ASSERT_TRUE(lookup(plain, false, answerFor(plain, 1)));
  Bytes withEdns = makeQuery(1, "example.com", kDnsTypeA, Bytes{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(lookup(withEdns, false, answerFor(withEdns, 2)));
  Bytes otherType = makeQuery(1, "example.com", 16);
  ASSERT_TRUE(lookup(otherType, false, answerFor(otherType, 3)));
  EXPECT_EQ(exchanges_, 3);
  EXPECT_EQ(lookup(withEdns, false, {})->back(), 2);
  EXPECT_EQ(exchanges_, 3);
}

// Whatever comes back on the stream is checked against the query before an app sees it: a stray
// or forged answer is neither given nor cached.
TEST_F(DnsLookupTest, UpstreamAnswersMustMatchTheirQuery) {
  const Bytes q = makeQuery(0x0505, "example.com", kDnsTypeA);
  auto with = [&](auto change) {
    Bytes a = answerFor(q, 9);
    change(a);
    return a;
  };
  struct Case {
    const char* what;
    Bytes answer;
    bool given;
  } cases[] = {
      {"shorter than a header", Bytes(11), false},
      {"a bare header of zeros", Bytes(12), false},
      {"another ID", with([](Bytes& a) { a[1] ^= 1; }), false},
      {"not a response", with([](Bytes& a) { a[2] &= 0x7f; }), false},
      {"another question count", with([](Bytes& a) { a[5] = 2; }), false},
      {"another name", answerFor(makeQuery(0x0505, "example.org", kDnsTypeA), 9), false},
      {"another type", answerFor(makeQuery(0x0505, "example.com", 16), 9), false},
      {"cut inside the question", Bytes(q.begin(), q.end() - 1), false},
      {"the name in other letter case", answerFor(makeQuery(0x0505, "ExAmPle.COM", kDnsTypeA), 9),
       true},
      {"a matching answer", answerFor(q, 9), true},
  };
  for (const auto& c : cases) {
    cache_.clear();
    Bytes answer = c.answer;
    if (c.given) answer[2] |= 0x80;
    EXPECT_EQ(lookup(q, false, answer).has_value(), c.given) << c.what;
    EXPECT_EQ(cache_.size(), c.given ? 1u : 0u) << c.what;
  }
}

// A local process can ask any server it likes about any name; only answers of the session's own
// servers may be kept and served to everyone else. The cache is shared between those servers.
TEST_F(DnsLookupTest, OnlyTheSessionsServersFillTheCache) {
  const Bytes q = makeQuery(1, "bank.example", kDnsTypeA);
  const Bytes forged = answerFor(q, 0x66);
  EXPECT_EQ(lookup(q, false, forged, "203.0.113.66"), forged);  // relayed to the asker
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(lookup(q, false, answerFor(q, 1), "10.0.0.54")->back(), 1);
  EXPECT_EQ(exchanges_, 2);
  // Another session server, and then even another server: answered from the cache.
  EXPECT_EQ(lookup(q, false, {}, kSessionDns)->back(), 1);
  EXPECT_EQ(lookup(q, false, {}, "203.0.113.66")->back(), 1);
  EXPECT_EQ(exchanges_, 2);

  // A new session's list replaces the old one; no list trusts nobody.
  cache_.clear();
  cache_.setTrustedServers({});
  EXPECT_TRUE(lookup(q, false, answerFor(q, 2), kSessionDns));
  EXPECT_EQ(cache_.size(), 0u);
  cache_.setTrustedServers({"not an address", "010.0.0.53"});
  EXPECT_FALSE(cache_.trusted("10.0.0.53"));
}

TEST_F(DnsLookupTest, CacheIsBoundedInBytes) {
  // An answer over 4 KiB is given but not kept.
  const Bytes q = makeQuery(1, "big.example", 16);
  Bytes big = answerFor(q, 1);
  big.resize(DnsCache::kMaxAnswer + 1);
  EXPECT_EQ(lookup(q, false, big), big);
  EXPECT_EQ(cache_.size(), 0u);
  big.resize(DnsCache::kMaxAnswer);
  EXPECT_EQ(lookup(q, false, big), big);
  EXPECT_EQ(cache_.size(), 1u);

  // The table is emptied before an answer would pass the byte budget; replacing an entry does
  // not count it twice.
  DnsCache small([this] { return now_; }, 1000);
  const Bytes a = makeQuery(1, "a.example", kDnsTypeA), b = makeQuery(1, "b.example", 16);
  Bytes answer = answerFor(a, 0);
  answer.resize(400);
  small.store(a, answer, now_);
  small.store(a, answer, now_);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(small.bytes(), 400 + a.size() - 12);
  small.store(b, answer, now_);
  EXPECT_EQ(small.size(), 2u);
  small.store(makeQuery(1, "c.example", kDnsTypeA), answer, now_);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_FALSE(small.lookup(a, now_));
}

TEST_F(DnsLookupTest, StoringThe4098thEntryEmptiesTheTableFirst) {
  auto query = [](int i) {
    std::string name = std::to_string(i);
    name += ".example";
    return makeQuery(0, name, kDnsTypeA);
  };
  for (int i = 0; i < 4097; ++i) {
    Bytes q = query(i);
    cache_.store(q, answerFor(q, 0), now_);
  }
  EXPECT_EQ(cache_.size(), 4097u);
  EXPECT_TRUE(cache_.lookup(query(0), now_));
  Bytes last = query(4097);
  cache_.store(last, answerFor(last, 0), now_);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_FALSE(cache_.lookup(query(0), now_));
  EXPECT_TRUE(cache_.lookup(last, now_));
}

TEST_F(DnsLookupTest, ReStoringAKeyOfAFullTableEmptiesItToo) {
  auto query = [](int i) { return makeQuery(0, std::to_string(i) + ".example", kDnsTypeA); };
  for (int i = 0; i < 4097; ++i) {
    Bytes q = query(i);
    cache_.store(q, answerFor(q, 0), now_);
  }
  ASSERT_EQ(cache_.size(), 4097u);
  // A key already in the table counts like a new one: the table is over its limit either way.
  Bytes again = query(5);
  cache_.store(again, answerFor(again, 0), now_);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_TRUE(cache_.lookup(again, now_));
  EXPECT_FALSE(cache_.lookup(query(0), now_));
}

}  // namespace
}  // namespace vlessmini
