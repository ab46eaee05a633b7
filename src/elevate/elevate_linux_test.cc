// The Linux installation for real in a temporary root: the systemd unit with a fake systemctl
// (and pkexec passing through), the detached helper with a stand-in executable that really runs
// and is really replaced, and pkexec's dismissed prompt.
#include "elevate/elevate_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_tools.h"

namespace elevate {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits (bounded) until `pid` has gone; reaps nothing, the process is not our child.
bool waitGone(pid_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !alive(pid);
}

class LinuxInstall : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tools_.bin().parent_path() / "root";
    paths_.systemdRunDir = (root_ / "run/systemd/system").string();
    paths_.unitDir = (root_ / "etc/systemd/system").string();
    paths_.stateDir = (root_ / "var/lib/quorvantis").string();
    paths_.logDir = (root_ / "var/log/quorvantis").string();
    paths_.tempDir = (root_ / "tmp").string();
    fs::create_directories(paths_.unitDir);
    fs::create_directories(paths_.tempDir);
    tools_.add("chown");  // the test need not run as root
    tools_.add("systemctl");
    paths_.isRoot = [] { return true; };
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
  pid_t savedPid() { return static_cast<pid_t>(std::atoi(readFile(paths_.pidPath()).c_str())); }

  testsupport::FakeTools tools_;
  fs::path root_;
  LinuxPaths paths_;
  std::vector<pid_t> started_;
};

TEST_F(LinuxInstall, WithSystemdTheUnitIsWrittenEnabledAndRestartedThroughPkexec) {
  fs::create_directories(paths_.systemdRunDir);
  paths_.isRoot = [] { return false; };
  std::ofstream(tools_.bin() / "pkexec")
      << "#!/bin/sh\necho \"pkexec $*\" >>\"$(dirname \"$0\")/../pkexec.log\"\nexec \"$@\"\n";
  fs::permissions(tools_.bin() / "pkexec", fs::perms::owner_all);

  const std::string token(48, 'c');
  auto st = installDaemonLinux(paths_, "/opt/Quorvantis 100%/quorvantis", "127.0.0.1:47000", token);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(readFile(paths_.unitPath()),
            "[Unit]\n"
            "Description=Quorvantis tunnel helper\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/Quorvantis 100%%/quorvantis\" --helper --daemon --addr "
            "\"127.0.0.1:47000\" --token-file \"" +
                paths_.tokenPath() +
                "\"\n"
                "Restart=always\n"
                "RestartSec=1\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(readFile(paths_.tokenPath()), token + "\n");
  EXPECT_EQ(modeOf(paths_.tokenPath()), 0600u);
  EXPECT_EQ(modeOf(paths_.stateDir), 0700u);
  EXPECT_THAT(tools_.callLines("systemctl"),
              ElementsAre("daemon-reload", "enable quorvantis-helper.service",
                          "restart quorvantis-helper.service"));
  std::string pk = readFile(tools_.bin().parent_path() / "pkexec.log");
  EXPECT_THAT(pk, HasSubstr("pkexec /bin/bash " + paths_.tempDir + "/qv-install-"));
  EXPECT_THAT(pk, testing::Not(HasSubstr(token)));
  EXPECT_TRUE(fs::is_empty(paths_.tempDir));
}

TEST_F(LinuxInstall, WithoutSystemdTheHelperRunsDetachedAndAReinstallReplacesIt) {
  // A stand-in helper: it runs until killed and leaves its arguments in a file.
  fs::path exe = root_ / "opt/it's here/quorvantis";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/bash\necho \"$*\" >\"$(dirname \"$0\")/args\"\n"
                        "while :; do sleep 1; done\n";
  fs::permissions(exe, fs::perms::owner_all);

  ASSERT_TRUE(installDaemonLinux(paths_, exe.string(), "127.0.0.1:47000", std::string(48, 'd')));
  pid_t first = savedPid();
  started_.push_back(first);
  ASSERT_TRUE(alive(first));
  EXPECT_EQ(::getsid(first), first) << "the helper leads a session of its own";
  EXPECT_EQ(modeOf(paths_.logDir), 0700u);
  EXPECT_TRUE(fs::exists(paths_.logPath()));
  for (int i = 0; i < 100 && !fs::exists(exe.parent_path() / "args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(readFile(exe.parent_path() / "args"),
            "--helper --daemon --addr 127.0.0.1:47000 --token-file " + paths_.tokenPath() + "\n");

  ASSERT_TRUE(installDaemonLinux(paths_, exe.string(), "127.0.0.1:47000", std::string(48, 'e')));
  pid_t second = savedPid();
  started_.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(waitGone(first)) << "the earlier helper is stopped";
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(readFile(paths_.tokenPath()), std::string(48, 'e') + "\n");
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

TEST_F(LinuxInstall, ASavedIdThatIsNoHelperAnyMoreIsLeftAlone) {
  fs::create_directories(paths_.stateDir);
  // This test process stands for an unrelated process that got the helper's old id.
  std::ofstream(paths_.pidPath()) << ::getpid() << "\n";
  fs::path exe = root_ / "helper";
  std::ofstream(exe) << "#!/bin/bash\nwhile :; do sleep 1; done\n";
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_TRUE(installDaemonLinux(paths_, exe.string(), "127.0.0.1:47000", std::string(48, 'f')));
  started_.push_back(savedPid());
  EXPECT_NE(savedPid(), ::getpid());  // and we are still here
}

TEST_F(LinuxInstall, ADismissedPkexecPromptGivesTheInstallError) {
  paths_.isRoot = [] { return false; };
  tools_.add("pkexec",
             {"", "Error executing command as another user: Request dismissed\n", 126, {}});
  auto st = installDaemonLinux(paths_, "/opt/q", "127.0.0.1:47000", std::string(48, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "install daemon: exit status 126 (Error executing command as another user: Request "
            "dismissed)");
  ASSERT_EQ(tools_.calls("pkexec").size(), 1u);
  EXPECT_EQ(tools_.calls("pkexec")[0][0], "/bin/bash");
  EXPECT_TRUE(fs::is_empty(paths_.tempDir));
  EXPECT_FALSE(fs::exists(paths_.tokenPath()));
}

}  // namespace
}  // namespace elevate
