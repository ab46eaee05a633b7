#include "vlessmini/dns/dns.h"

#include <gtest/gtest.h>

#include "vlessmini/dns/dns_test_util.h"
#include "vlessmini/dns/dns_upstream.h"

namespace vlessmini {
namespace {

using base::Bytes;
using testing::makeQuery;

TEST(DnsQueryTest, TypeAndNameOfTheQuestion) {
  Bytes q = makeQuery(0x1234, "WWW.Example.COM", 16);
  EXPECT_EQ(qtypeFromQuery(q), 16);
  EXPECT_EQ(qnameFromQuery(q), "www.example.com");
  EXPECT_EQ(questionNameEnd(q), 12u + 16u);  // 3www 7Example 3COM
  Bytes root = makeQuery(1, "", 2);
  EXPECT_EQ(qnameFromQuery(root), "");
  EXPECT_EQ(qtypeFromQuery(root), 2);
}

TEST(DnsQueryTest, CutAndOddQueries) {
  Bytes full = makeQuery(7, "ads.example.com", kDnsTypeA);
  size_t nameEnd = questionNameEnd(full);
  struct Case {
    const char* what;
    Bytes q;
    uint16_t type;
    std::string name;
  } cases[] = {
      {"header only", Bytes(full.begin(), full.begin() + 12), 0, ""},
      {"cut inside the type", Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(nameEnd) + 2), 0,
       "ads.example.com"},
      {"type but no class", Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(nameEnd) + 3),
       kDnsTypeA, "ads.example.com"},
      {"no terminating zero", Bytes(full.begin(), full.begin() + 12 + 4 + 8), 0, "ads.example"},
      {"label past the end", Bytes(full.begin(), full.begin() + 12 + 4 + 3), 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qtypeFromQuery(c.q), c.type) << c.what;
    EXPECT_EQ(qnameFromQuery(c.q), c.name) << c.what;
  }
  // A compression pointer, or any length byte of 64 or more, gives no name.
  Bytes ptr = makeQuery(1, "", kDnsTypeA);
  ptr.insert(ptr.begin() + 12, {0xc0, 0x0c});
  EXPECT_EQ(qnameFromQuery(ptr), "");
  Bytes long64 = makeQuery(1, std::string(64, 'a') + ".net", kDnsTypeA);
  EXPECT_EQ(qnameFromQuery(long64), "");
  EXPECT_EQ(qnameFromQuery(makeQuery(1, std::string(63, 'a') + ".net", kDnsTypeA)),
            std::string(63, 'a') + ".net");
}

// Header flags and counts of a local answer.
void expectAnswerHeader(const Bytes& q, const Bytes& a, uint16_t answers) {
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a[0], q[0]);
  EXPECT_EQ(a[1], q[1]);
  EXPECT_EQ(a[2], q[2] | 0x80);
  EXPECT_EQ(a[3], 0x80);
  EXPECT_EQ(a[4], q[4]);  // question count as sent
  EXPECT_EQ(a[5], q[5]);
  EXPECT_EQ(a[6] << 8 | a[7], answers);
  for (size_t i = 8; i < 12; ++i) EXPECT_EQ(a[i], 0) << i;
}

// The A records of an answer, past a CNAME and compressed names; a cut or broken message gives
// what came before the fault.
TEST(DnsAnswerTest, AddressesOfTheAnswerSection) {
  Bytes a = makeQuery(0x0101, "www.gov.ru", kDnsTypeA);
  a[2] |= 0x80;
  a[7] = 3;  // three answers
  auto rr = [&](uint16_t type, uint32_t ttl, Bytes data) {
    Bytes r = {0xc0, 0x0c, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1,
               static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
               static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl),
               static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    a.insert(a.end(), r.begin(), r.end());
  };
  rr(5, 300, {3, 'c', 'd', 'n', 0xc0, 0x10});  // CNAME to cdn.gov.ru
  rr(kDnsTypeA, 120, {192, 0, 2, 10});
  rr(kDnsTypeA, 70000, {192, 0, 2, 11});
  auto got = dnsAnswerAddresses(a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].address, 0xc000020au);
  EXPECT_EQ(got[0].ttl, 120u);
  EXPECT_EQ(got[1].address, 0xc000020bu);
  EXPECT_EQ(got[1].ttl, 70000u);

  Bytes cut(a.begin(), a.end() - 2);
  EXPECT_EQ(dnsAnswerAddresses(cut).size(), 1u);
  Bytes lying = a;
  lying[7] = 200;  // more records than the message holds
  EXPECT_EQ(dnsAnswerAddresses(lying).size(), 2u);
  EXPECT_TRUE(dnsAnswerAddresses(Bytes(a.begin(), a.begin() + 11)).empty());
}

TEST(DnsAnswerTest, NoDataIsHeaderAndQuestionWithoutRecords) {
  Bytes opt{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};  // an EDNS record after the question
  Bytes q = makeQuery(0xbeef, "example.com", kDnsTypeAAAA, opt);
  auto a = dnsNoData(q);
  ASSERT_TRUE(a);
  expectAnswerHeader(q, *a, 0);
  EXPECT_EQ(a->size(), q.size() - opt.size());
  EXPECT_TRUE(std::equal(a->begin() + 12, a->end(), q.begin() + 12));
  Bytes cut(q.begin(), q.begin() + static_cast<ptrdiff_t>(questionNameEnd(q)) + 4);
  EXPECT_FALSE(dnsNoData(cut));
}

TEST(DnsAnswerTest, BlockAnswerPointsAtZeroForAOnly) {
  Bytes q = makeQuery(0x0102, "x.doubleclick.net", kDnsTypeA);
  auto a = dnsBlockResponse(q);
  ASSERT_TRUE(a);
  expectAnswerHeader(q, *a, 1);
  ASSERT_EQ(a->size(), q.size() + 16);
  EXPECT_EQ(Bytes(a->end() - 16, a->end()),
            (Bytes{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0x1e, 0, 4, 0, 0, 0, 0}));

  for (uint16_t type : {16, 15, 65}) {  // TXT, MX, HTTPS
    Bytes other = makeQuery(9, "x.doubleclick.net", type);
    auto b = dnsBlockResponse(other);
    ASSERT_TRUE(b);
    expectAnswerHeader(other, *b, 0);
    EXPECT_EQ(b->size(), other.size());
  }
  Bytes cut(q.begin(), q.end() - 1);
  EXPECT_FALSE(dnsBlockResponse(cut));
}

}  // namespace
}  // namespace vlessmini

namespace vlessmini {
namespace {

// Queries to a resolver that only means something on the local network go to the session's DNS
// servers; every other address keeps the query.
TEST(DnsUpstream, LocalResolversAreReplacedByTheSessionServers) {
  const std::vector<std::string> session = {"1.1.1.1", "8.8.8.8"};
  struct Case {
    const char* addressed;
    const char* want;
  } cases[] = {
      {"192.168.1.1", "1.1.1.1"},    // home router
      {"10.0.0.1", "1.1.1.1"},       // private
      {"172.16.0.53", "1.1.1.1"},    // private, bottom of 172.16/12
      {"172.31.255.1", "1.1.1.1"},   // private, top of 172.16/12
      {"169.254.169.254", "1.1.1.1"},  // link-local
      {"100.64.0.1", "1.1.1.1"},     // shared address space (carrier NAT)
      {"100.127.255.254", "1.1.1.1"},
      {"172.32.0.1", "172.32.0.1"},  // just outside 172.16/12
      {"100.128.0.1", "100.128.0.1"},  // just outside 100.64/10
      {"9.9.9.9", "9.9.9.9"},        // a public resolver keeps the query
      {"8.8.8.8", "8.8.8.8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsUpstreamFor(c.addressed, session), c.want) << c.addressed;
  }
  // A session whose own server is a private address keeps its queries there.
  EXPECT_EQ(dnsUpstreamFor("10.200.3.2", {"10.200.3.2"}), "10.200.3.2");
  EXPECT_EQ(dnsUpstreamFor("10.200.1.1", {"10.200.3.2"}), "10.200.3.2");
  // Without session servers there is nowhere else to ask.
  EXPECT_EQ(dnsUpstreamFor("192.168.1.1", {}), "192.168.1.1");
}

}  // namespace
}  // namespace vlessmini
