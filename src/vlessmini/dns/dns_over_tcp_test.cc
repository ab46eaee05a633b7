#include "vlessmini/dns/dns_over_tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "status_assertions.h"

namespace vlessmini {
namespace {

using base::Bytes;

Bytes datagram(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
  return d;
}

TEST(DnsOverTcpTest, QueryFramedAndAnswerReadWhole) {
  Bytes query = datagram(29);
  auto framed = frameDnsQuery(query);
  ASSERT_OK(framed);
  EXPECT_EQ(framed->size(), 31u);
  EXPECT_EQ((*framed)[0], 0);
  EXPECT_EQ((*framed)[1], 29);
  EXPECT_FALSE(frameDnsQuery(Bytes(65536)).ok());

  // An answer larger than a UDP frame may be, split across reads; what follows it is ignored.
  Bytes answer = datagram(20000);
  Bytes stream{static_cast<uint8_t>(answer.size() >> 8), static_cast<uint8_t>(answer.size())};
  stream.insert(stream.end(), answer.begin(), answer.end());
  stream.insert(stream.end(), {0xde, 0xad});
  DnsTcpAnswerReader r;
  std::optional<Bytes> got;
  size_t reads = 0;
  for (size_t at = 0; !got && at < stream.size(); at += 4096, ++reads) {
    auto step =
        r.take(base::ByteView(stream).subspan(at, std::min<size_t>(4096, stream.size() - at)));
    ASSERT_OK(step);
    got = std::move(step.value());
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, answer);
  EXPECT_EQ(reads, 5u);

  // A zero length is an (empty) answer, which the lookup then refuses as too short.
  auto empty = DnsTcpAnswerReader().take(Bytes{0, 0});
  ASSERT_OK(empty);
  ASSERT_TRUE(empty.value().has_value());
  EXPECT_TRUE(empty.value()->empty());
  // A length alone is not an answer yet.
  auto cut = DnsTcpAnswerReader().take(Bytes{0, 12, 1, 2});
  ASSERT_OK(cut);
  EXPECT_FALSE(cut.value().has_value());
}

}  // namespace
}  // namespace vlessmini
