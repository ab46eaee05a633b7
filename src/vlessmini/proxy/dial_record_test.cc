#include "vlessmini/proxy/dial_record.h"

#include <gtest/gtest.h>

namespace vlessmini {
namespace {

TEST(DialRecord, LastDialErrorIsCutTo240BytesAndASessionStartsClean) {
  DialRecord r;
  r.setLastDialError(base::Error(std::string(300, 'x')));
  EXPECT_EQ(r.lastDialError(), std::string(240, 'x'));
  r.setOutboundInterface("system-route");
  r.setServerInterface("eth0");
  r.tcp_dial_errors = 2;
  r.server_flows_refused = 1;
  r.reach().noteDial(false);
  r.reach().noteDial(false);
  ASSERT_TRUE(r.reach().unreachable());
  r.startSession();
  EXPECT_EQ(r.lastDialError(), "");
  EXPECT_EQ(r.outboundInterface(), "");
  EXPECT_EQ(r.serverInterface(), "");
  EXPECT_EQ(r.figures().tcp_dial_errors, 0u);
  EXPECT_EQ(r.figures().server_flows_refused, 0u);
  EXPECT_FALSE(r.reach().unreachable());
}

}  // namespace
}  // namespace vlessmini
