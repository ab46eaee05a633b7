// The Linux clocks behind SleepClock and AwakeClock, told apart the way a suspend tells them
// apart: a time namespace whose boot-time clock runs a million seconds ahead of its monotonic
// clock. Needs root (a new time namespace).
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/sleep_clock.h"
#include "base/sleep_clock_linux.h"

namespace base {
namespace {

using namespace std::chrono_literals;

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif

constexpr long kAhead = 1000000;

// In a child: a new time namespace with the boot-time clock kAhead seconds ahead; its own child
// is the first process inside and reports SleepClock minus AwakeClock in whole seconds.
long gapInShiftedNamespace() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t outer = fork();
  if (outer == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWTIME) != 0) _exit(2);
    FILE* f = fopen("/proc/self/timens_offsets", "w");
    if (!f) _exit(3);
    fprintf(f, "boottime %ld 0\n", kAhead);
    if (fclose(f) != 0) _exit(4);
    const pid_t inner = fork();
    if (inner == 0) {
      const auto gap = SleepClock::now().time_since_epoch() - AwakeClock::now().time_since_epoch();
      const long secs =
          static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(gap).count());
      (void)!write(fds[1], &secs, sizeof secs);
      _exit(0);
    }
    int st = 0;
    waitpid(inner, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
  }
  close(fds[1]);
  long secs = -1;
  if (read(fds[0], &secs, sizeof secs) != sizeof secs) secs = -1;
  close(fds[0]);
  int st = 0;
  waitpid(outer, &st, 0);
  return secs;
}

TEST(SleepClockLinux, IsBootTimeAndAwakeClockIsMonotonic) {
  EXPECT_EQ(sleepClockId(), CLOCK_BOOTTIME);
  EXPECT_EQ(awakeClockId(), CLOCK_MONOTONIC);
  if (geteuid() != 0) GTEST_SKIP() << "a time namespace needs root";
  const auto before = SleepClock::now().time_since_epoch() - AwakeClock::now().time_since_epoch();
  const long base =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(before).count());
  const long gap = gapInShiftedNamespace();
  ASSERT_GE(gap, 0) << "no time namespace here";
  // The machine's own suspends since boot are in both readings.
  EXPECT_NEAR(gap - base, kAhead, 2);
}

}  // namespace
}  // namespace base
