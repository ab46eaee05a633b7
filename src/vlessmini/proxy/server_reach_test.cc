#include "vlessmini/proxy/server_reach.h"

#include <gtest/gtest.h>

namespace vlessmini {
namespace {

using namespace std::chrono_literals;

class ServerReachTest : public ::testing::Test {
 protected:
  base::ManualSleepClock clock_;
  ServerReach reach_{clock_.fn()};
};

TEST_F(ServerReachTest, TwoFailedDialsOrAConnectUnansweredForFiveSeconds) {
  reach_.noteDial(false);
  EXPECT_FALSE(reach_.unreachable()) << "one failure";
  reach_.noteDial(false);
  EXPECT_TRUE(reach_.unreachable()) << "two in a row";
  reach_.noteDial(true);
  EXPECT_FALSE(reach_.unreachable()) << "a good dial";

  clock_.advance(1ms);
  ServerReach::Pending connect(reach_);
  clock_.advance(4900ms);
  EXPECT_FALSE(reach_.unreachable());
  clock_.advance(100ms);
  EXPECT_TRUE(reach_.unreachable()) << "silent for 5 s";
}

// The lid closes while a connect is under way: the night is not the server's silence. After the
// wake the server is recovering until a dial succeeds, and the usual rules start over.
TEST_F(ServerReachTest, AfterAWakeRecoveringUntilADialSucceeds) {
  reach_.noteDial(true);
  reach_.noteDial(false);
  ServerReach::Pending overnight(reach_);
  clock_.advance(8h);
  reach_.noteWake();
  EXPECT_TRUE(reach_.recovering());
  EXPECT_FALSE(reach_.unreachable()) << "a connect begun before the sleep";

  reach_.noteDial(false);
  EXPECT_TRUE(reach_.recovering()) << "a failed dial is no recovery";
  EXPECT_FALSE(reach_.unreachable()) << "the failure before the sleep does not count";
  clock_.advance(5s);
  EXPECT_TRUE(reach_.unreachable()) << "the connect unanswered for 5 s since the wake";

  reach_.noteDial(true);
  EXPECT_FALSE(reach_.recovering());
  EXPECT_FALSE(reach_.unreachable());
}

TEST_F(ServerReachTest, ResetForgetsAWake) {
  reach_.noteWake();
  reach_.reset();
  EXPECT_FALSE(reach_.recovering());
}

}  // namespace
}  // namespace vlessmini
