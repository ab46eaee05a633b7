#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace app {
namespace {

Options parsed(const std::vector<std::string>& args) {
  auto r = parseCommandLine(args);
  if (auto* u = std::get_if<UsageExit>(&r)) {
    ADD_FAILURE() << "usage exit " << u->status << ": " << u->text;
    return {};
  }
  return std::get<Options>(r);
}

UsageExit rejected(const std::vector<std::string>& args) {
  auto r = parseCommandLine(args);
  if (auto* u = std::get_if<UsageExit>(&r)) return *u;
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(CommandLineTest, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    bool helper, daemon;
    std::string addr, token;
    int64_t guiPid;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, false, "127.0.0.1:0", "", 0, {}},
      {{"--helper"}, true, false, "127.0.0.1:0", "", 0, {}},
      {{"-helper", "-daemon", "-addr", "127.0.0.1:47000", "-token", "t0k"},
       true, true, "127.0.0.1:47000", "t0k", 0, {}},
      {{"--helper", "--addr=127.0.0.1:9", "--token=a=b", "--gui-pid=42"},
       true, false, "127.0.0.1:9", "a=b", 42, {}},
      {{"--gui-pid", "-7", "--helper=true", "--daemon=false"}, true, false, "127.0.0.1:0", "", -7, {}},
      {{"--daemon=1", "--helper=F"}, false, true, "127.0.0.1:0", "", 0, {}},
      // Parsing stops at the first argument that is not an option.
      {{"--helper", "stray", "--daemon"}, true, false, "127.0.0.1:0", "", 0, {"stray", "--daemon"}},
      {{"--helper", "--", "--daemon"}, true, false, "127.0.0.1:0", "", 0, {"--daemon"}},
      {{"-", "--helper"}, false, false, "127.0.0.1:0", "", 0, {"-", "--helper"}},
      // A bare on/off flag never takes the next argument as its value.
      {{"--helper", "false"}, true, false, "127.0.0.1:0", "", 0, {"false"}},
      // Helper options without --helper are parsed and left for GUI mode to ignore.
      {{"--daemon", "--token", "x"}, false, true, "127.0.0.1:0", "x", 0, {}},
      {{"--token="}, false, false, "127.0.0.1:0", "", 0, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    Options o = parsed(c.args);
    EXPECT_EQ(o.helper, c.helper) << label;
    EXPECT_EQ(o.daemon, c.daemon) << label;
    EXPECT_EQ(o.addr, c.addr) << label;
    EXPECT_EQ(o.token, c.token) << label;
    EXPECT_EQ(o.guiPid, c.guiPid) << label;
    EXPECT_EQ(o.rest, c.rest) << label;
  }
}

TEST(CommandLineTest, OutsideTakesTheProgramAfterTheDashesWithItsOwnOptions) {
  auto parsed = parseCommandLine({"--outside", "--", "curl", "--helper", "-s", "--"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& o = std::get<Options>(parsed);
  EXPECT_TRUE(o.outside);
  EXPECT_FALSE(o.helper) << "an option of the program is not ours";
  EXPECT_EQ(o.rest, (std::vector<std::string>{"curl", "--helper", "-s", "--"}));
}

TEST(CommandLineTest, TokenFileOption) {
  EXPECT_EQ(parsed({"--helper", "--token-file", "/etc/qv/token"}).tokenFile, "/etc/qv/token");
  EXPECT_EQ(parsed({"-token-file=/run/t"}).tokenFile, "/run/t");
  EXPECT_EQ(parsed({"--helper"}).tokenFile, "");
  // Both sources parse; helper mode refuses the combination when it settles the token.
  Options both = parsed({"--token", "a", "--token-file", "b"});
  EXPECT_EQ(both.token, "a");
  EXPECT_EQ(both.tokenFile, "b");
  EXPECT_EQ(rejected({"--helper", "--token-file"}).text,
            "flag needs an argument: -token-file\n" + usageText());
}

TEST(CommandLineTest, MalformedLinesExitTwoWithProblemAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--gui-pid", "abc"}, "invalid value \"abc\" for flag -gui-pid: parse error"},
      {{"--gui-pid=1.5"}, "invalid value \"1.5\" for flag -gui-pid: parse error"},
      {{"--gui-pid=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -gui-pid: parse error"},
      {{"--helper=yes"}, "invalid value \"yes\" for flag -helper: parse error"},
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"--helper", "--addr"}, "flag needs an argument: -addr"},
      {{"---helper"}, "bad flag syntax: ---helper"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    UsageExit u = rejected(c.args);
    EXPECT_EQ(u.status, 2) << c.problem;
    EXPECT_EQ(u.text, c.problem + "\n" + usageText());
  }
}

TEST(CommandLineTest, HelpAndUsageText) {
  for (auto h : {"-h", "--help", "-help", "--h"}) {
    UsageExit u = rejected({h});
    EXPECT_EQ(u.status, 0) << h;
    EXPECT_EQ(u.text, usageText());
  }
  EXPECT_EQ(usageText(),
            "Usage of quorvantis:\n"
            "  -addr string\n    \thelper control address: unix:PATH, or a loopback HOST:PORT for development (default \"127.0.0.1:0\")\n"
            "  -daemon\n    \trun as a persistent LaunchDaemon (no GUI-liveness exit) (default false)\n"
            "  -gui-pid int\n    \tGUI process id to watch for liveness (default 0)\n"
            "  -hidden\n    \tstart with the window hidden (the tray only; for start at login) "
            "(default false)\n"
            "  -helper\n    \trun the privileged tunnel helper (internal) (default false)\n"
            "  -outside\n    \tstart the program after -- outside the tunnel (quorvantis --outside -- "
            "PROGRAM ARGS...) (default false)\n"
            "  -token string\n    \thelper auth token (default \"\")\n"
            "  -token-file string\n    \tfile holding the helper auth token (owner-only "
            "permissions; instead of -token) (default \"\")\n");
}

}  // namespace
}  // namespace app
