#include "netstack/siphash.h"

#include <gtest/gtest.h>

namespace netstack {
namespace {

// Reference vectors from the SipHash paper's test set: key 00..0f, message 00..(n-1).
TEST(SipHash, MatchesReferenceVectors) {
  SipKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  uint8_t msg[64];
  for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t len;
    uint64_t want;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ull}, Case{1, 0x74f839c593dc67fdull},
                        Case{7, 0xab0200f58b01d137ull}, Case{8, 0x93f5f5799a932462ull},
                        Case{15, 0xa129ca6149be45e5ull}, Case{63, 0x958a324ceb064572ull}}) {
    EXPECT_EQ(sipHash24(key, msg, c.len), c.want) << "length " << c.len;
  }
}

}  // namespace
}  // namespace netstack
