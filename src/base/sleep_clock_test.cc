#include "base/sleep_clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Clocks {
  ManualSleepClock sleep;
  std::atomic<int64_t> awake{0};
  WakeDetector detector{3s, sleep.fn(), [this] {
                          return AwakeClock::time_point(std::chrono::nanoseconds(awake.load()));
                        }};
  void run(std::chrono::nanoseconds d) {  // awake: both clocks move
    sleep.advance(d);
    awake += d.count();
  }
  void sleepFor(std::chrono::nanoseconds d) { sleep.advance(d); }
};

TEST(WakeDetector, SeesASleepOnceAndOnlyASleep) {
  struct Step {
    std::chrono::nanoseconds ran, slept;
    bool woke;
  };
  const Step steps[] = {
      {1s, 0s, false},     // awake
      {10min, 0s, false},  // a long awake spell is no sleep
      {1s, 2s, false},     // below the threshold: the clocks' own drift, or a blink
      {1s, 8h, true},      // the night
      {1s, 0s, false},     // reported once
      {0s, 3s, true},      // a short sleep at the threshold
  };
  Clocks c;
  for (const auto& s : steps) {
    c.run(s.ran);
    c.sleepFor(s.slept);
    std::chrono::nanoseconds slept{};
    EXPECT_EQ(c.detector.check(&slept), s.woke) << "after sleeping " << s.slept.count() << " ns";
    if (s.woke) {
      EXPECT_EQ(slept, s.slept);
    }
  }
}

TEST(SleepClock, TheTestOffsetMovesOnlyTheSleepClockAndIsSeenAsAWake) {
  WakeDetector d;
  const auto before = SleepClock::now();
  setSleepClockOffset(5h);
  const auto after = SleepClock::now();
  std::chrono::nanoseconds slept{};
  const bool woke = d.check(&slept);
  setSleepClockOffset(0s);
  EXPECT_GE(after - before, 5h);
  EXPECT_LT(after - before, 5h + 1min);
  EXPECT_TRUE(woke);
  EXPECT_GT(slept, 5h - 1s);
}

}  // namespace
}  // namespace base
