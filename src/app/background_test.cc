// The tray's wording and icon for every state, when notices go out, and the start-at-login entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/autostart.h"
#include "app/background.h"
#include "app/notices.h"
#include "app/tray_view.h"
#include "status_assertions.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using shell::TrayIcon;

// The session counts as wanted unless a test says otherwise, so a plain "disconnected" here means
// a session that is down although the user wants it.
StatusInfo status(const char* state, const char* health = "", bool blocked = false,
                  bool wanted = true) {
  StatusInfo s{state, 0, 0, 0, blocked, health};
  s.wanted = wanted;
  return s;
}

// Two rules are easy to miss in the table. A health that is empty or unknown counts as protected,
// so a newer or older helper does not raise a false alarm. An action under way wins over the
// status: the last row has a silent server, yet it expects the protected icon, the disconnecting
// line and a disabled item.
TEST(TrayView, EveryStateHasItsIconLineAndAction) {
  struct Case {
    const char* what;
    StatusInfo s;
    TrayBusy busy;
    TrayIcon icon;
    const char* line;
    const char* toggle;
    bool toggleEnabled;
  } cases[] = {
      {"off", status("disconnected"), TrayBusy::none, TrayIcon::disconnected, "Not protected",
       "Connect", true},
      {"the helper brings it up", status("connecting"), TrayBusy::none, TrayIcon::connecting,
       "Connecting\u2026", "Disconnect", true},
      {"the tray's own connect before the helper says so", status("disconnected"),
       TrayBusy::connect, TrayIcon::connecting, "Connecting\u2026", "Disconnect", true},
      {"works", status("connected", "ok"), TrayBusy::none, TrayIcon::protectedOn, "Protected",
       "Disconnect", true},
      {"an older helper says no health", status("connected"), TrayBusy::none, TrayIcon::protectedOn,
       "Protected", "Disconnect", true},
      {"a health this build cannot name", status("connected", "later"), TrayBusy::none,
       TrayIcon::protectedOn, "Protected", "Disconnect", true},
      {"server silent", status("connected", "server_unreachable"), TrayBusy::none,
       TrayIcon::trouble, "Connection problem", "Disconnect", true},
      {"no network", status("connected", "no_network"), TrayBusy::none, TrayIcon::trouble,
       "No network", "Disconnect", true},
      {"moving to a new network", status("connected", "recovering"), TrayBusy::none,
       TrayIcon::trouble, "Reconnecting\u2026", "Disconnect", true},
      {"kill switch holds traffic: a disconnect lets it go", status("disconnected", "", true),
       TrayBusy::none, TrayIcon::trouble, "Traffic blocked", "Disconnect", true},
      {"disconnecting", status("connected", "server_unreachable"), TrayBusy::disconnect,
       TrayIcon::protectedOn, "Disconnecting\u2026", "Disconnect", false},
  };
  // The server's name is the same for each row, so its line must not depend on the state or on the
  // action under way.
  for (const auto& c : cases) {
    auto v = trayView(c.s, c.busy, "Amsterdam", "en");
    EXPECT_EQ(v.icon, c.icon) << c.what;
    EXPECT_EQ(v.stateLine, c.line) << c.what;
    EXPECT_EQ(v.toggle, c.toggle) << c.what;
    EXPECT_EQ(v.toggleEnabled, c.toggleEnabled) << c.what;
    EXPECT_EQ(v.server, "Server: Amsterdam") << c.what;
  }
}

// An empty server name must give an empty line, not a label with nothing after it.
TEST(TrayView, RussianTextsAndNoServerLineWithoutAServer) {
  auto v = trayView(status("connected", "no_network"), TrayBusy::none, "", "ru");
  EXPECT_EQ(v.stateLine, "Нет сети");
  EXPECT_EQ(v.toggle, "Отключиться");
  EXPECT_EQ(v.show, "Показать окно");
  EXPECT_EQ(v.quit, "Выйти из Quorvantis");
  EXPECT_EQ(v.server, "");
  EXPECT_EQ(trayView(status("disconnected"), TrayBusy::none, "Рига", "ru").server, "Сервер: Рига");
  // Any other language is English.
  EXPECT_EQ(trayView(status("disconnected"), TrayBusy::none, "", "de").stateLine, "Not protected");
}

// The notices about a stop are matched by one telling word each, so their wording can change as
// long as the cause stays in the text. The notices about working again are compared whole, since
// they must read well both with a server name and without one.
TEST(TrayView, TheNoticesNameTheCause) {
  EXPECT_NE(stoppedNotice(status("connected", "server_unreachable"), "en").body.find("server"),
            std::string::npos);
  EXPECT_NE(stoppedNotice(status("connected", "no_network"), "en").body.find("internet"),
            std::string::npos);
  EXPECT_NE(stoppedNotice(status("disconnected", "", true), "en").body.find("kill switch"),
            std::string::npos);
  // This differs from a plain disconnect only in the unreachable flag, which must be enough to
  // blame the service.
  StatusInfo gone = status("disconnected");
  gone.unreachable = true;
  EXPECT_NE(stoppedNotice(gone, "en").body.find("service stopped"), std::string::npos);
  EXPECT_EQ(worksNotice("Рига", "ru").body, "Трафик снова идёт через Рига.");
  EXPECT_EQ(worksNotice("", "en").body, "Your traffic goes through the tunnel again.");
}

// One timeline per case: the status at each second, and the notices that go out.
TEST(NoticeTracker, OneNoticePerChangeAndNoneForWhatTheUserDid) {
  // What sets these apart is often a single field. A dropped session and one the user switched off
  // are both disconnected and differ in wanted; so do a server switch and a first connect, both of
  // them connecting. That is why 15 seconds of a first connect stay silent while a switch is
  // reported.
  StatusInfo ok = status("connected", "ok"), silent = status("connected", "server_unreachable");
  StatusInfo gone = status("disconnected");
  gone.unreachable = true;
  StatusInfo reverted = status("disconnected");  // a helper that restarted and dropped the session
  StatusInfo userOff = status("disconnected", "", false, false);
  StatusInfo firstConnect = status("connecting", "", false, false);
  StatusInfo switching = status("connecting");
  struct Case {
    const char* what;
    std::vector<StatusInfo> seconds;
    std::map<int, Notice> want;  // second -> notice; every other second: none
  } cases[] = {
      {"a silent server: after 10 s, once, then works again once",
       {ok, silent, silent, silent, silent, silent, silent, silent, silent, silent, silent, silent,
        silent, silent, ok, ok},
       {{11, Notice::stopped}, {14, Notice::works}}},
      {"a short blip says nothing", {ok, silent, silent, silent, ok, silent, ok}, {}},
      {"the helper gone: at once",
       {ok, gone, gone, gone, ok},
       {{1, Notice::stopped}, {4, Notice::works}}},
      {"a session the helper dropped: at once", {ok, reverted, reverted}, {{1, Notice::stopped}}},
      {"the user disconnects", {ok, userOff, userOff}, {}},
      {"a first connect that takes long", std::vector<StatusInfo>(15, firstConnect), {}},
      {"a server switch that takes long counts like trouble",
       {ok, switching, switching, switching, switching, switching, switching, switching, switching,
        switching, switching, switching, ok},
       {{11, Notice::stopped}, {12, Notice::works}}},
      {"the user disconnects after a drop: no works-again later",
       {ok, gone, userOff, ok},
       {{1, Notice::stopped}}},
  };
  // Trouble that starts at second 1 is reported at second 11, ten seconds after it was first seen.
  // The silent server answers again at second 14 and gets its second notice there; the blips of
  // three seconds and of one never reach the limit.
  for (const auto& c : cases) {
    // Each timeline gets a fresh tracker, because it remembers trouble and notices from one call
    // to the next.
    NoticeTracker t;
    // The time is handed to the tracker, so the timelines run without any real waiting.
    const auto start = NoticeTracker::Clock::time_point{} + std::chrono::hours(1);
    for (size_t i = 0; i < c.seconds.size(); ++i) {
      auto it = c.want.find(static_cast<int>(i));
      // A second that is not in the map must give none, so a notice that is repeated or comes
      // early fails the test too.
      Notice want = it == c.want.end() ? Notice::none : it->second;
      EXPECT_EQ(t.Next(start + std::chrono::seconds(i), c.seconds[i]), want)
          << c.what << ", second " << i;
    }
  }
}

// The first variable that is set and not empty decides alone. With LANGUAGE at en_GB:ru the answer
// is English: only the start of the value counts, and LANG is not asked any more. An empty
// LANGUAGE is passed over, and LC_ALL decides.
TEST(SystemLanguage, FromTheLocaleInItsOrder) {
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value, since the parameter is gone by the time the lookup is called.
    return [m](const char* n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(systemLanguage(env({{"LANG", "ru_RU.UTF-8"}})), "ru");
  EXPECT_EQ(systemLanguage(env({{"LANGUAGE", "en_GB:ru"}, {"LANG", "ru_RU.UTF-8"}})), "en");
  EXPECT_EQ(systemLanguage(env({{"LANGUAGE", ""}, {"LC_ALL", "ru_UA.UTF-8"}})), "ru");
  EXPECT_EQ(systemLanguage(env({})), "en");
}

// The cases cover a path that needs nothing, quotes for a space alone, both layers of escapes, the
// doubled percent sign, which needs no quotes, and the empty argument, which must still appear as
// a pair of quotes.
TEST(Autostart, ExecArgumentsQuotedAndEscapedAsTheEntryWants) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/opt/quorvantis/quorvantis", "/opt/quorvantis/quorvantis"},
      {"/home/u/My Apps/quorvantis", "\"/home/u/My Apps/quorvantis\""},
      // Inside quotes " ` $ \ take a backslash; the file's string escapes double each backslash.
      {"/a\"b$c`d\\e", "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\""},
      {"/100%/q", "/100%%/q"},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    auto r = desktopExecArg(c.arg);
    ASSERT_OK(r) << c.arg;
    EXPECT_EQ(*r, c.want) << c.arg;
  }
  EXPECT_FALSE(desktopExecArg("/a\nExec=/bin/evil").ok()) << "a line break would add a key";
}

// Runs a command through the shell and returns its output with the error stream mixed in. The
// caller has to quote paths. The status is -1 when the pipe cannot be opened, otherwise the wait
// status from pclose, which is not the bare exit code.
std::string runTool(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// Gives each test a folder of its own and an environment that points into it, so the user's real
// autostart entry and preferences are not touched.
class AutostartFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a string it may write to.
    std::string t = (fs::temp_directory_path() / "qv-autostart-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override {
    // With an error code passed in, a failed clean-up does not throw out of the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Both variables are answered because Linux finds the folder through the configuration home and
  // macOS through HOME. The lookup holds a pointer to the fixture and must not outlive it.
  EnvLookup env() {
    return [this](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "XDG_CONFIG_HOME") return (dir_ / "config").string();
      if (std::string(n) == "HOME") return dir_.string();
      return std::nullopt;
    };
  }
  fs::path dir_;
};

TEST_F(AutostartFile, WrittenValidPrivateAndRemoved) {
  // The space in the folder name forces the quoted form of Exec. The executable itself does not
  // exist, and writing the entry does not need it to.
  const std::string exe = (dir_ / "Quorvantis App" / "quorvantis").string();
  ASSERT_OK(setAutostart(true, exe, env()));
  const std::string path = autostartPath(env());
#ifdef __APPLE__
  EXPECT_EQ(path, (dir_ / "Library/LaunchAgents/net.quorvantis.app.plist").string());
#else
  EXPECT_EQ(path, (dir_ / "config/autostart/quorvantis.desktop").string());
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  // The line breaks on both sides tie the match to the whole line, and the flag must stand outside
  // the quotes to be an argument of its own.
  EXPECT_NE(text.str().find("\nExec=\"" + exe + "\" --hidden\n"), std::string::npos) << text.str();
  int status = 0;
  std::string out = runTool("desktop-file-validate '" + path + "'", status);
  // The shell exits with 127 when it cannot find a command, and the wait status holds the exit
  // code one byte up. A missing validator fails the test instead of skipping the check.
  if (status == 127 << 8) {
    ADD_FAILURE() << "desktop-file-validate is missing; run scripts/setup";
  } else {
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << "no hints or warnings either";
  }
#endif
  // The mode is masked to the permission bits, because st_mode also carries the file type.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written again over itself (a second switch on), then removed, twice.
  EXPECT_OK(setAutostart(true, exe, env()));
  // The first removal has to delete the file; the second finds nothing and takes the ENOENT path
  // in setAutostart.
  EXPECT_OK(setAutostart(false, exe, env()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_OK(setAutostart(false, exe, env())) << "nothing to remove is no error";
}

// The & in the path is the point: it has to be escaped in the file and come back as a plain & from
// the parser. The text is built on every platform, so this also runs away from macOS.
TEST_F(AutostartFile, TheLaunchAgentIsAPropertyListThatRunsTheAppHidden) {
  const std::string exe = "/Applications/Q & A.app/Contents/MacOS/quorvantis";
  fs::path plist = dir_ / "agent.plist";
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // parser opens it.
  std::ofstream(plist) << launchAgentPlist(exe);
  // Read back by a real property-list parser.
  int status = 0;
  // Sorted keys make the printed JSON the same on each run, so it can be compared as one string.
  std::string out = runTool(
      "/usr/bin/python3 -c 'import plistlib,sys,json; "
      "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\")), sort_keys=True))' '" +
          plist.string() + "'",
      status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"Label\": \"net.quorvantis.app\", \"LimitLoadToSessionType\": \"Aqua\", "
            "\"ProcessType\": \"Interactive\", \"ProgramArguments\": [\"" +
                exe + "\", \"--hidden\"], \"RunAtLoad\": true}\n");
}

TEST_F(AutostartFile, AFolderThatCannotBeMadeIsAnErrorAndNothingIsLeft) {
  // On Linux the entry belongs in config/autostart, and no folder can be made beneath a regular
  // file.
  std::ofstream(dir_ / "config") << "a file where the folder should be";
  auto st = setAutostart(true, "/opt/q/quorvantis", env());
  ASSERT_FALSE(st.ok());
  // Finding the prefix at position 0 shows that the message starts with it; setAutostart puts it
  // in front of the writer's own error.
  EXPECT_EQ(st.error().message().rfind("autostart: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace app
