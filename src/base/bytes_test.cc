#include "base/bytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(BytesTest, WriterBlocksAndReaderRoundTrip) {
  Bytes buf;
  ByteWriter w(buf);
  w.u8(0x16).u16(0x0303);
  w.openBlock(2);
  w.u24(0x010203);
  w.openBlock(1);
  w.bytes(std::string_view("abc"));
  ASSERT_TRUE(w.closeBlock());
  w.u32(0xdeadbeef);
  ASSERT_TRUE(w.closeBlock());
  EXPECT_EQ(buf, (Bytes{0x16, 0x03, 0x03, 0x00, 0x0b, 0x01, 0x02, 0x03, 0x03, 'a', 'b', 'c', 0xde,
                        0xad, 0xbe, 0xef}));

  ByteReader r(buf);
  uint8_t t;
  uint16_t v;
  ByteReader body, inner;
  uint32_t x, y;
  ASSERT_TRUE(r.u8(t) && r.u16(v) && r.u16Prefixed(body) && r.empty());
  ASSERT_TRUE(body.u24(x) && body.u8Prefixed(inner) && body.u32(y) && body.empty());
  EXPECT_EQ(x, 0x010203u);
  EXPECT_EQ(y, 0xdeadbeefu);
  EXPECT_EQ(inner.remaining(), 3u);
}

TEST(BytesTest, ShortReadsFailAndDoNotMove) {
  Bytes buf{0x00, 0x05, 'a', 'b'};
  ByteReader r(buf);
  ByteReader body;
  EXPECT_FALSE(r.u16Prefixed(body));  // claims 5, has 2
  EXPECT_EQ(r.offset(), 0u);
  uint32_t v;
  ASSERT_TRUE(r.u32(v));
  uint8_t past;
  EXPECT_FALSE(r.u8(past));
  EXPECT_TRUE(r.empty());
  ByteReader r2(buf);
  EXPECT_FALSE(r2.skip(5));
  EXPECT_EQ(r2.remaining(), 4u);
}

TEST(BytesTest, BlockTooLongForPrefix) {
  Bytes buf;
  ByteWriter w(buf);
  w.openBlock(1);
  w.bytes(Bytes(256, 0));
  EXPECT_FALSE(w.closeBlock());
}

}  // namespace
}  // namespace base
