// The Linux installation for real, as root, in a temporary root (QV_INSTALL_ROOT): the installer
// puts itself and the helper into root-owned folders, writes the sandboxed unit (systemctl and
// pkexec are stand-ins that record their calls; pkexec passes through), runs a detached stand-in
// helper where systemd is absent, and refuses what could inject text or widen who controls root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/run.h"
#include "elevate/elevate_linux.h"
#include "elevate/install_helper_text.h"
#include "fake_tools.h"
#include "test_files.h"

namespace elevate {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

using testsupport::readFile;

void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  testsupport::writeFile(p, text);
  fs::permissions(p, mode);
}

struct Owner {
  uid_t uid;
  unsigned mode;
};
Owner ownerOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
  return {st.st_uid, st.st_mode & 07777};
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits (bounded) until `pid` has gone; reaps nothing, the process is not our child.
bool waitGone(pid_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !alive(pid);
}

constexpr uid_t kUser = 65534;  // stands for the desktop user who owns the unpacked application

class LinuxInstall : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs as root into a temporary root";
    root_ = tools_.bin().parent_path() / "root";
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    if (std::string(QV_UPDATE_DEV_KEY).empty()) {
      GTEST_SKIP() << "signs executables with the build's development key";
    }
    paths_.root = root_.string();
    addr_ = "unix:" + paths_.root + "/run/quorvantis/helper.sock";
    ::setenv("QV_INSTALL_ROOT", paths_.root.c_str(), 1);
    tools_.add("systemctl");
    // The prompt: records the command it was asked to run and its last argument, then runs it as
    // pkexec does (we are root already), naming the desktop user who asked.
    writeFile(tools_.bin() / "pkexec",
              "#!/bin/bash\nprintf '%s\\n' \"$1\" >>\"$(dirname \"$0\")/../pkexec.log\"\n"
              "printf '%s\\n' \"${@: -1}\" >>\"$(dirname \"$0\")/../pkexec.last\"\n"
              "export PKEXEC_UID=" + std::to_string(kUser) + "\nexec \"$@\"\n",
              fs::perms(0755));
    paths_.isRoot = [] { return false; };
    // The application as the user unpacked it: a user-owned file in a folder anyone may write.
    userExe_ = root_ / "home/user/Quorvantis/quorvantis";
    writeUserExe("#!/bin/bash\necho v1\n");
  }
  void TearDown() override {
    ::unsetenv("QV_INSTALL_ROOT");
    for (pid_t pid : started_) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The executable as a release carries it: signed with the build's key, owned by `owner`.
  void writeUserExe(const std::string& text, uid_t owner = kUser) {
    if (fs::is_symlink(userExe_)) fs::remove(userExe_);
    writeFile(userExe_, text, fs::perms(0755));
    fs::permissions(userExe_.parent_path(), fs::perms(0777));
    sign(userExe_, QV_UPDATE_DEV_KEY);
    for (const fs::path& f : {userExe_, fs::path(userExe_.string() + ".sig")}) {
      ASSERT_EQ(::lchown(f.c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(userExe_.parent_path().c_str(), kUser, kUser), 0);
  }
  static void sign(const fs::path& file, const std::string& key) {
    fs::remove(file.string() + ".sig");  // never written through a link a case left
    base::RunOptions o;
    o.log = [](std::string_view) {};
    auto out = base::run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in",
                                     file.string(), "-out", file.string() + ".sig"}, o);
    ASSERT_FALSE(out.err) << out.output;
  }
  // Every path below the temporary root with its type, owner, mode and content (or link target):
  // what "nothing changed on disk" compares.
  std::string tree() {
    std::ostringstream out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
         ++it) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out << it->path().string() << " " << st.st_uid << " " << std::oct << (st.st_mode & 0177777)
          << std::dec << " ";
      if (S_ISLNK(st.st_mode)) {
        out << "-> " << fs::read_symlink(it->path()).string();
        it.disable_recursion_pending();
      } else if (S_ISREG(st.st_mode)) {
        out << readFile(it->path()).size() << ":" << std::hash<std::string>{}(readFile(it->path()));
      }
      out << "\n";
    }
    return out.str();
  }
  void withSystemd() { fs::create_directories(paths_.systemdRunDir()); }
  // The first word of each prompt: the program pkexec was asked to run.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    std::istringstream in(readFile(tools_.bin().parent_path() / "pkexec.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  pid_t savedPid() { return static_cast<pid_t>(std::atoi(readFile(paths_.pidPath()).c_str())); }
  // Runs the installer file itself, as root, with the given arguments.
  base::RunOutput runEntry(const fs::path& entry, const std::vector<std::string>& args,
                           std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {entry.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions o;
    o.log = [](std::string_view) {};
    o.input = std::move(input);
    return base::run("bash", argv, o);
  }
  // Every folder from `dir` up to the temporary root belongs to root and only root may write it.
  void expectRootOwnedChain(fs::path dir) {
    for (;; dir = dir.parent_path()) {
      Owner o = ownerOf(dir);
      EXPECT_EQ(o.uid, 0u) << dir;
      EXPECT_EQ(o.mode & 022, 0u) << dir;
      if (dir == root_) break;
    }
  }

  testsupport::FakeTools tools_;
  fs::path root_, userExe_;
  std::string addr_;  // the control socket below the temporary root
  LinuxPaths paths_;
  std::vector<pid_t> started_;
};

TEST_F(LinuxInstall, TheServiceRunsARootOwnedCopyThatEachInstallationRenews) {
  withSystemd();
  const std::string token1(48, 'c'), token2(48, 'd');

  // First installation from the archive: no entry yet, so the prompt runs the carried text.
  auto st = installDaemonLinux(paths_, userExe_.string(), addr_, token1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(prompts(), ElementsAre("/bin/bash"));
  EXPECT_EQ(readFile(paths_.localEntry()), kInstallHelperText);
  EXPECT_EQ(readFile(tools_.bin().parent_path() / "pkexec.last"), "-\n")
      << "the token comes on standard input";
  EXPECT_EQ(readFile(paths_.localExe()), "#!/bin/bash\necho v1\n");
  for (const std::string& f : {paths_.localEntry(), paths_.localExe()}) {
    Owner o = ownerOf(f);
    EXPECT_EQ(o.uid, 0u) << f;
    EXPECT_EQ(o.mode, 0755u) << f;
  }
  expectRootOwnedChain(fs::path(paths_.localExe()).parent_path());

  std::string unit = readFile(paths_.unitPath());
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + paths_.localExe() +
                              "\" --helper --daemon --addr \"" + addr_ + "\" --token-file \"" +
                              paths_.tokenPath() + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nStartLimitIntervalSec=0\n"));
  EXPECT_THAT(unit, Not(HasSubstr(userExe_.string())));
  EXPECT_EQ(readFile(paths_.tokenPath()), token1 + "\n");
  EXPECT_EQ(ownerOf(paths_.tokenPath()).mode, 0600u);
  EXPECT_EQ(ownerOf(paths_.stateDir()).mode, 0700u);
  EXPECT_THAT(tools_.callLines("systemctl"),
              ElementsAre("daemon-reload", "enable quorvantis-helper.service",
                          "restart quorvantis-helper.service"));

  // Our own polkit action names the entry, in both languages.
  std::string policy =
      readFile(root_ / "usr/share/polkit-1/actions/net.quorvantis.install-helper.local.policy");
  EXPECT_THAT(policy, HasSubstr("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                paths_.localEntry() + "</annotate>"));
  EXPECT_THAT(policy, HasSubstr("<message xml:lang=\"ru\">"));
  EXPECT_THAT(policy, HasSubstr("<allow_active>auth_admin</allow_active>"));

  // After an update: the prompt runs the installed entry, which copies the new executable.
  writeUserExe("#!/bin/bash\necho v2\n");
  st = installDaemonLinux(paths_, userExe_.string(), addr_, token2);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(prompts(), ElementsAre("/bin/bash", paths_.localEntry()));
  EXPECT_EQ(readFile(paths_.localExe()), "#!/bin/bash\necho v2\n");
  EXPECT_EQ(ownerOf(paths_.localExe()).uid, 0u);
  EXPECT_EQ(readFile(paths_.tokenPath()), token2 + "\n");

  // An entry that is not exactly the carried text, or that others may write, is not run: the
  // carried text replaces it.
  for (auto change : {std::function<void()>([&] {
                        std::ofstream(paths_.localEntry(), std::ios::app) << "# changed\n";
                      }),
                      std::function<void()>([&] {
                        fs::permissions(paths_.localEntry(), fs::perms(0777));
                      })}) {
    change();
    ASSERT_TRUE(installDaemonLinux(paths_, userExe_.string(), addr_, token2));
    EXPECT_EQ(prompts().back(), "/bin/bash");
    EXPECT_EQ(readFile(paths_.localEntry()), kInstallHelperText);
    EXPECT_EQ(ownerOf(paths_.localEntry()).mode, 0755u);
  }
}

TEST_F(LinuxInstall, ThePackagedEntryRunsThePackagesOwnExecutable) {
  withSystemd();
  fs::path dir = root_ / "opt/quorvantis";
  writeFile(dir / "quorvantis", "#!/bin/bash\necho packaged\n", fs::perms(0755));
  writeFile(dir / "install-helper", kInstallHelperText, fs::perms(0755));
  writeFile(dir / "install-kind", "deb\n");

  auto st = installDaemonLinux(paths_, paths_.packagedExe(), addr_, std::string(48, 'e'));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(prompts(), ElementsAre(paths_.packagedEntry()));
  EXPECT_THAT(readFile(paths_.unitPath()),
              HasSubstr("\nExecStart=\"" + paths_.packagedExe() + "\" --helper"));
  EXPECT_FALSE(fs::exists(root_ / "usr/local")) << "nothing is copied";
  EXPECT_EQ(readFile(dir / "quorvantis"), "#!/bin/bash\necho packaged\n");

  // The package's entry never installs another executable in place of the package's.
  writeFile(root_ / "tok", std::string(48, 'e') + "\n");
  auto out = runEntry(dir / "install-helper", {userExe_.string(), addr_,
                                               (root_ / "tok").string()});
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.output, HasSubstr("this installer serves " + paths_.packagedExe() + " only"));
  EXPECT_EQ(readFile(dir / "quorvantis"), "#!/bin/bash\necho packaged\n");
}

TEST_F(LinuxInstall, ValuesThatCouldInjectTextOrWidenControlAreRefused) {
  // Before anything runs: control characters in what goes into files and command lines.
  struct Case {
    std::string exe, addr, token, error;
  };
  const std::string ok(48, 'a');
  const Case early[] = {
      {userExe_.string() + "\nExecStartPre=/bin/sh", addr_, ok,
       "install daemon: control character in executable path"},
      {userExe_.string(), addr_ + "\r", ok, "install daemon: control character in helper address"},
      {userExe_.string(), addr_, ok + "\nTOKENEOF", "install daemon: control character in token"},
  };
  for (const auto& c : early) {
    auto st = installDaemonLinux(paths_, c.exe, c.addr, c.token);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(prompts().empty());

  // The installer's own checks, for a caller that bypasses the application.
  struct EntryCase {
    std::string name, exe, addr, token, error;
  };
  const EntryCase entry[] = {
      {"a loopback port", userExe_.string(), "127.0.0.1:47002", ok, "bad helper address"},
      {"another socket", userExe_.string(), "unix:/tmp/helper.sock", ok, "bad helper address"},
      {"the socket's folder", userExe_.string(), addr_.substr(0, addr_.rfind('/')), ok,
       "bad helper address"},
      {"short token", userExe_.string(), addr_, ok.substr(1), "bad token"},
      {"upper-case token", userExe_.string(), addr_, std::string(48, 'A'), "bad token"},
      {"relative path", "quorvantis", addr_, ok, "must be absolute"},
  };
  fs::path local = paths_.localEntry();
  writeFile(local, kInstallHelperText, fs::perms(0755));
  for (const auto& c : entry) {
    SCOPED_TRACE(c.name);
    writeFile(root_ / "tok", c.token + "\n");
    auto out = runEntry(local, {c.exe, c.addr, (root_ / "tok").string()});
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.output, HasSubstr(c.error));
  }

  // The same installer anywhere but a root-owned folder, or in another root-owned folder.
  writeFile(root_ / "tok", ok + "\n");
  fs::path userCopy = userExe_.parent_path() / "install-helper";
  writeFile(userCopy, kInstallHelperText, fs::perms(0755));
  auto out = runEntry(userCopy, {userExe_.string(), addr_, (root_ / "tok").string()});
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.output, HasSubstr(userExe_.parent_path().string() + " is not owned by root"));
  fs::path otherCopy = root_ / "srv/install-helper";
  writeFile(otherCopy, kInstallHelperText, fs::perms(0755));
  out = runEntry(otherCopy, {userExe_.string(), addr_, (root_ / "tok").string()});
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.output, HasSubstr("the installer runs from " + fs::path(local).parent_path().string() + " only"));
  EXPECT_FALSE(fs::exists(paths_.tokenPath()));
  EXPECT_FALSE(fs::exists(paths_.localExe()));
}

// What the service would run as root must be the release's own file, handed over by the user
// who asked: anything else is refused, the first installation as much as a later one, before
// anything on disk has changed.
TEST_F(LinuxInstall, AnExecutableTheInstallerCannotVouchForIsRefusedWithNothingChanged) {
  withSystemd();
  const std::string token(48, 'c');
  fs::path secretDir = root_ / "root-only";
  writeFile(secretDir / "secret", "root's own\n", fs::perms(0600));
  fs::permissions(secretDir, fs::perms(0700));
  fs::path otherKey = root_.parent_path() / "other-key.pem";
  base::RunOptions quiet;
  quiet.log = [](std::string_view) {};
  ASSERT_FALSE(base::run("openssl", {"genpkey", "-algorithm", "ED25519", "-out", otherKey.string()},
                         quiet).err);
  const std::string sig = userExe_.string() + ".sig";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"someone else's file",
       [&] { ASSERT_EQ(::chown(userExe_.c_str(), kUser - 1, kUser - 1), 0); },
       userExe_.string() + " belongs to neither the user who asked nor root"},
      {"a link to a root-only file",
       [&] {
         fs::remove(userExe_);
         fs::create_symlink(secretDir / "secret", userExe_);
         sign(secretDir / "secret", QV_UPDATE_DEV_KEY);  // even a signed target
       },
       userExe_.string() + " is a symbolic link"},
      {"no signature", [&] { fs::remove(sig); },
       userExe_.string() + " carries no signature (" + sig + " is missing)"},
      {"signed with another key", [&] { sign(userExe_, otherKey.string()); },
       userExe_.string() + " does not carry a valid signature of this release"},
      {"the signature of another file",
       [&] { std::ofstream(userExe_, std::ios::app) << "echo injected\n"; },
       userExe_.string() + " does not carry a valid signature of this release"},
      {"a signature that is a link",
       [&] {
         fs::remove(sig);
         fs::create_symlink("/dev/zero", sig);
       },
       sig + " is a symbolic link"},
      {"a device instead of a file",
       [&] {
         fs::remove(userExe_);
         fs::create_symlink("/dev/zero", userExe_);
       },
       userExe_.string() + " is a symbolic link"},
  };
  // First installation (no entry yet), then a later one over a working installation.
  for (bool installed : {false, true}) {
    if (installed) {
      writeUserExe("#!/bin/bash\necho v1\n");
      ASSERT_TRUE(installDaemonLinux(paths_, userExe_.string(), addr_, token));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (installed ? ", installed" : ", first"));
      writeUserExe("#!/bin/bash\necho v2\n");
      c.make();
      std::string before = tree();
      auto st = installDaemonLinux(paths_, userExe_.string(), addr_, token);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr("install-helper: " + c.error));
      EXPECT_EQ(tree(), before);
      for (const fs::path& f : {userExe_, fs::path(sig)}) {
        if (fs::is_symlink(f)) fs::remove(f);
      }
    }
  }
  EXPECT_EQ(readFile(paths_.localExe()), "#!/bin/bash\necho v1\n");
  EXPECT_EQ(ownerOf(secretDir / "secret").mode, 0600u);
}

// Someone who may write the folder above the installer's plants a link where the installer's
// folder would go: the installer stops at its check, before it has made, changed or written
// anything, and the link's target keeps its owner and mode.
TEST_F(LinuxInstall, APlantedLinkAboveTheInstallersFolderChangesNothing) {
  withSystemd();
  fs::path secretDir = root_ / "root-only";
  writeFile(secretDir / "secret", "root's own\n", fs::perms(0600));
  fs::permissions(secretDir, fs::perms(0700));
  fs::path libexec = fs::path(paths_.localDir).parent_path();
  fs::create_directories(root_ / libexec.relative_path());
  fs::path userOwned = root_ / libexec.relative_path();
  ASSERT_EQ(::chown(userOwned.c_str(), 0, kUser), 0);
  fs::permissions(userOwned, fs::perms(0775));  // a group-writable folder, as some machines have
  fs::create_symlink(secretDir, root_ / fs::path(paths_.localDir).relative_path());
  for (bool linkedEntry : {false, true}) {
    SCOPED_TRACE(linkedEntry ? "an entry in the linked folder" : "no entry");
    if (linkedEntry) writeFile(secretDir / "install-helper", kInstallHelperText, fs::perms(0755));
    std::string before = tree();
    auto st = installDaemonLinux(paths_, userExe_.string(), addr_, std::string(48, 'c'));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                testing::AnyOf(HasSubstr(" is a symbolic link"),
                               HasSubstr(" is writable by others than root"),
                               HasSubstr("the installer runs from " + paths_.localEntry().substr(
                                   0, paths_.localEntry().rfind('/')) + " only")));
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(ownerOf(secretDir).mode, 0700u);
  }
  EXPECT_FALSE(fs::exists(paths_.tokenPath()));
}

// The token comes on standard input; a file is still read when it is small, regular and the
// caller's, within a time limit; anything else fails at once.
TEST_F(LinuxInstall, TheTokenSourceIsReadOnlyWhenItIsSmallRegularAndTheCallers) {
  const std::string token(48, 'a');
  fs::path local = paths_.localEntry();
  writeFile(local, kInstallHelperText, fs::perms(0755));
  writeUserExe("#!/bin/bash\nwhile :; do sleep 1; done\n", 0);
  fs::path dir = root_ / "tokens";
  writeFile(dir / "good", token + "\n", fs::perms(0600));
  writeFile(dir / "large", token + "\n" + std::string(100, '#'), fs::perms(0600));
  writeFile(dir / "users", token + "\n", fs::perms(0600));
  ASSERT_EQ(::chown((dir / "users").c_str(), kUser, kUser), 0);
  fs::create_symlink(dir / "good", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::optional<std::string> input;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/dev/zero", std::nullopt, "the token file is not a regular file"},
      {(dir / "fifo").string(), std::nullopt, "the token file is not a regular file"},
      {(dir / "link").string(), std::nullopt, "the token file is a symbolic link"},
      {(dir / "large").string(), std::nullopt, "the token file is larger than 64 bytes"},
      {(dir / "users").string(), std::nullopt,
       "the token file belongs to neither the user who asked nor root"},
      {"-", "", "bad token"},
      {"-", token.substr(1) + "\n", "bad token"},
      {"-", token + "\n", ""},
      {(dir / "good").string(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = runEntry(local, {userExe_.string(), addr_, c.source}, c.input);
    started_.push_back(savedPid());
    if (c.error.empty()) {
      EXPECT_FALSE(out.err) << out.output;
      EXPECT_EQ(readFile(paths_.tokenPath()), token + "\n");
    } else {
      // Within the run's limit of 10 s: a source that never ends would have been killed.
      ASSERT_TRUE(out.err);
      EXPECT_THAT(base::errText(out.err), Not(HasSubstr("killed")));
      EXPECT_THAT(out.output, HasSubstr("install-helper: " + c.error));
      EXPECT_FALSE(fs::exists(paths_.tokenPath()));
    }
    fs::remove(paths_.tokenPath());
  }
}

TEST_F(LinuxInstall, TheUnitsSandboxRatesMediumOrBetter) {
  withSystemd();
  ASSERT_TRUE(installDaemonLinux(paths_, userExe_.string(), addr_, std::string(48, 'c')));
  base::RunOptions o;
  o.log = [](std::string_view) {};
  o.limit = std::chrono::seconds(60);
  auto out = base::run("systemd-analyze",
                       {"security", "--offline=true", "--no-pager", paths_.unitPath()}, o);
  std::smatch m;
  static const std::regex overall("Overall exposure level for [^:]*: ([0-9.]+) ([A-Z]+)");
  ASSERT_TRUE(std::regex_search(out.output, m, overall)) << out.output;
  std::cout << "systemd-analyze: exposure " << m[1] << " " << m[2] << "\n";
  EXPECT_THAT(std::string(m[2]), testing::AnyOf("OK", "MEDIUM", "SAFE", "PERFECT")) << out.output;
}

TEST_F(LinuxInstall, WithoutSystemdTheHelperRunsDetachedAndAReinstallReplacesIt) {
  // A stand-in helper: it runs until killed and leaves its arguments in a file.
  // Root runs the installer itself: the executable is root's.
  writeUserExe("#!/bin/bash\necho \"$*\" >\"" + (root_ / "args").string() +
               "\"\nwhile :; do sleep 1; done\n", 0);
  paths_.isRoot = [] { return true; };

  ASSERT_TRUE(installDaemonLinux(paths_, userExe_.string(), addr_, std::string(48, 'd')));
  pid_t first = savedPid();
  started_.push_back(first);
  ASSERT_TRUE(alive(first));
  EXPECT_EQ(::getsid(first), first) << "the helper leads a session of its own";
  EXPECT_EQ(ownerOf(fs::path(paths_.logPath()).parent_path()).mode, 0700u);
  EXPECT_TRUE(fs::exists(paths_.logPath()));
  for (int i = 0; i < 100 && !fs::exists(root_ / "args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(readFile(root_ / "args"),
            "--helper --daemon --addr " + addr_ + " --token-file " + paths_.tokenPath() + "\n");
  EXPECT_EQ(readFile("/proc/" + std::to_string(first) + "/cmdline").find(paths_.localExe()),
            std::string("/bin/bash").size() + 1)
      << "the root-owned copy runs";

  ASSERT_TRUE(installDaemonLinux(paths_, userExe_.string(), addr_, std::string(48, 'e')));
  pid_t second = savedPid();
  started_.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(waitGone(first)) << "the earlier helper is stopped";
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(readFile(paths_.tokenPath()), std::string(48, 'e') + "\n");
  EXPECT_TRUE(tools_.calls("systemctl").empty());
  EXPECT_TRUE(prompts().empty()) << "root needs no prompt";
}

TEST_F(LinuxInstall, ASavedIdThatIsNoHelperAnyMoreIsLeftAlone) {
  paths_.isRoot = [] { return true; };
  fs::create_directories(paths_.stateDir());
  // This test process stands for an unrelated process that got the helper's old id.
  writeFile(paths_.pidPath(), std::to_string(::getpid()) + "\n");
  writeUserExe("#!/bin/bash\nwhile :; do sleep 1; done\n", 0);
  ASSERT_TRUE(installDaemonLinux(paths_, userExe_.string(), addr_, std::string(48, 'f')));
  started_.push_back(savedPid());
  EXPECT_NE(savedPid(), ::getpid());  // and we are still here
}

TEST_F(LinuxInstall, ADismissedPkexecPromptGivesTheInstallError) {
  tools_.add("pkexec",
             {"", "Error executing command as another user: Request dismissed\n", 126, {}, {}});
  auto st = installDaemonLinux(paths_, userExe_.string(), addr_, std::string(48, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "install daemon: exit status 126 (Error executing command as another user: Request "
            "dismissed)");
  ASSERT_EQ(tools_.calls("pkexec").size(), 1u);
  EXPECT_EQ(tools_.calls("pkexec")[0][0], "/bin/bash");
  EXPECT_THAT(tools_.calls("pkexec")[0], Not(testing::Contains(std::string(48, 'a'))));
  EXPECT_FALSE(fs::exists(paths_.tokenPath()));
  EXPECT_FALSE(fs::exists(paths_.localExe()));
}

}  // namespace
}  // namespace elevate
