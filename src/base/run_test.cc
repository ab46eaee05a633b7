/*
 * Checks run() from the caller's side: what the child receives, what comes back as output and
 * error, and how the call is logged. Most tests plant fake tools through FakeTools, which puts its
 * folder first on this process's PATH, and start them by bare name; others use the system's sh,
 * true and env. Captured supplies the options and gathers the log lines for comparison with the
 * returned RunOutput.
 */
#include "base/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "fake_tools.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeReply;
using testsupport::FakeTools;

// The lambda from opts() holds this object's address, so a Captured must outlive its options and
// stay where it is. Each line is copied because a string_view does not own its text.
struct Captured {
  std::vector<std::string> lines;
  RunOptions opts(std::chrono::milliseconds limit = 10s) {
    return RunOptions{limit, [this](std::string_view t) { lines.emplace_back(t); }};
  }
};

TEST(RunTest, ArgumentsPassUnchangedWithoutAShell) {
  FakeTools tools;
  tools.add("networksetup", FakeReply{"ok\n", "", 0});
  Captured log;
  // A shell would split at the blank, strip the quotes, expand $HOME, cut at the semicolon and
  // lose an unquoted empty word. Comparing the recorded list with args shows that none of this
  // happened.
  std::vector<std::string> args = {"-setdnsservers", "Wi-Fi 2", "it's \"quoted\"", "$HOME",
                                   "a;b", ""};
  RunOutput r = run("networksetup", args, log.opts());
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.output, "ok\n");
  ASSERT_EQ(tools.calls("networksetup").size(), 1u);
  EXPECT_EQ(tools.calls("networksetup")[0], args);
}

// A root helper must not run whatever a caller's PATH puts first: with a fixed search path the
// tool comes from there, and the child sees that path too.
TEST(RunTest, AFixedSearchPathIgnoresThisProcesssPATH) {
  FakeTools planted;  // first on this process's PATH
  planted.add("qv-tool", FakeReply{"planted\n", "", 0});
  FakeTools system;
  system.add("qv-tool", FakeReply{"system\n", "", 0});
  // The later FakeTools is first on PATH now; put the planted one first again.
  const std::string pathBefore = std::getenv("PATH");
  ::setenv("PATH", (planted.bin().string() + ":" + pathBefore).c_str(), 1);
  Captured log;
  RunOptions o = log.opts();
  EXPECT_EQ(run("qv-tool", {}, o).output, "planted\n");
  o.path = system.bin().string();
  EXPECT_EQ(run("qv-tool", {}, o).output, "system\n");
  // Given by its full path, env prints the environment it got. The line feed before PATH= ties the
  // match to a line's start, so a variable whose name merely ends in PATH cannot satisfy it.
  RunOutput env = run("/usr/bin/env", {}, o);
  EXPECT_NE(env.output.find("\nPATH=" + system.bin().string() + "\n"), std::string::npos)
      << env.output;
  // One relative entry and, after the colon, an empty one. The lookup has to fail rather than fall
  // back on this process's PATH, where the planted tool still comes first.
  o.path = "relative/bin:";
  RunOutput missing = run("qv-tool", {}, o);
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.err->message(), "exec: \"qv-tool\": executable file not found in $PATH");
  ::setenv("PATH", pathBefore.c_str(), 1);
}

TEST(RunTest, OutputOfBothStreamsInOrderWritten) {
  Captured log;
  // The order survives only if both streams feed one pipe; two pipes read separately would lose
  // how the lines interleave.
  RunOutput r = run("sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2"}, log.opts());
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
}

TEST(RunTest, NonZeroExitIsAnErrorAndOutputIsKept) {
  FakeTools tools;
  tools.add("route", FakeReply{"", "route: writing to routing socket: File exists\n", 1});
  Captured log;
  RunOutput r = run("route", {"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, log.opts());
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "exit status 1");
  EXPECT_EQ(r.output, "route: writing to routing socket: File exists\n");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log.lines[0],
      std::regex(R"(net: route -n add -host 203\.0\.113\.7 192\.168\.1\.1 -> err=exit status 1 \(\d+ms\))")))
      << log.lines[0];
}

TEST(RunTest, LogLineForSuccessAndForMissingTool) {
  Captured log;
  RunOutput ok = run("true", {}, log.opts());
  EXPECT_FALSE(ok.err.has_value());
  RunOutput missing = run("qv-no-such-tool", {"x"}, log.opts());
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.err->message(), "exec: \"qv-no-such-tool\": executable file not found in $PATH");
  ASSERT_EQ(log.lines.size(), 2u);
  // No arguments still leaves the blank between name and arguments, as the format says.
  EXPECT_TRUE(std::regex_match(log.lines[0], std::regex(R"(net: true  -> err=<nil> \((0s|\d+ms)\))")))
      << log.lines[0];
  EXPECT_TRUE(std::regex_match(
      log.lines[1],
      std::regex(R"(net: qv-no-such-tool x -> err=exec: "qv-no-such-tool": executable file not found in \$PATH \((0s|\d+ms)\))")))
      << log.lines[1];
}

TEST(RunTest, KilledAtTheLimitWithItsChildren) {
  FakeTools tools;
  // The fourth field is how long the fake sleeps, here 30s against a limit of 300ms. The bound of
  // 20s below lies between the two: far above the limit for a slow machine, still short of the
  // full sleep.
  tools.add("netstat", FakeReply{"partial\n", "", 0, 30s});
  Captured log;
  auto start = std::chrono::steady_clock::now();
  RunOutput r = run("netstat", {"-rn", "-f", "inet"}, log.opts(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "killed after 300ms: signal: killed");
  // The sleeping grandchild held the pipe; it was killed with its group, so the call came back
  // instead of waiting out the sleep.
  EXPECT_LT(took, 20s);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log.lines[0],
      std::regex(R"(net: netstat -rn -f inet -> err=killed after 300ms: signal: killed \(\d+ms\))")))
      << log.lines[0];
}

TEST(RunTest, RulesPickRepliesByArgumentPrefix) {
  FakeTools tools;
  tools.add("route", FakeReply{"default\n", "", 0});
  tools.on("route", {"-n", "get", "default"}, FakeReply{"gateway: 192.168.1.1\n", "", 0});
  tools.on("route", {"-n", "add"}, FakeReply{"", "add failed\n", 2});
  Captured log;
  EXPECT_EQ(run("route", {"-n", "get", "default"}, log.opts()).output, "gateway: 192.168.1.1\n");
  RunOutput add = run("route", {"-n", "add", "-net", "0.0.0.0/1"}, log.opts());
  EXPECT_EQ(add.err->message(), "exit status 2");
  EXPECT_EQ(add.output, "add failed\n");
  // Two arguments are fewer than the three of the get rule, so it does not match and the reply
  // given to add() answers. The earlier add call matched its rule although two more arguments
  // followed.
  EXPECT_EQ(run("route", {"-n", "get"}, log.opts()).output, "default\n");
  EXPECT_EQ(tools.callLines("route"),
            (std::vector<std::string>{"-n get default", "-n add -net 0.0.0.0/1", "-n get"}));
  EXPECT_EQ(tools.allCallLines().size(), 3u);
}

}  // namespace
}  // namespace base
