#include "vlessmini/dns_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "vlessmini/dns.h"
#include "vlessmini/dns_test_util.h"

namespace vlessmini {
namespace {

using base::Bytes;
using testing::makeQuery;
using namespace std::chrono_literals;

class DnsLookupTest : public ::testing::Test {
 protected:
  DnsClock::time_point now_ = DnsClock::time_point(1000s);
  DnsCache cache_{[this] { return now_; }};

  // The whole lookup with `upstream` standing in for the exchange with the server; counts the
  // exchanges made.
  std::optional<Bytes> lookup(const Bytes& q, bool adBlock, const Bytes& upstream) {
    auto local = dnsAnswerLocally(q, adBlock, cache_);
    if (local.kind != DnsLocalKind::Upstream) return local.answer;
    ++exchanges_;
    if (!dnsAcceptUpstream(q, upstream, local.noted, cache_)) return std::nullopt;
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

TEST_F(DnsLookupTest, ShortUpstreamAnswerIsNeitherGivenNorCached) {
  Bytes q = makeQuery(5, "example.com", kDnsTypeA);
  EXPECT_FALSE(lookup(q, false, Bytes(11)));
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_TRUE(lookup(q, false, Bytes(12)));  // 12 bytes is enough
  EXPECT_EQ(cache_.size(), 1u);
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

}  // namespace
}  // namespace vlessmini
