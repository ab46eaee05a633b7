// The macOS installation against fake tools: an osascript that runs the "do shell script" command
// as /usr/bin/osascript would (through /bin/sh) with a fake root folder, fake chown and launchctl
// that only record their calls, and a fake codesign whose verdict each test picks.
#include "elevate/elevate_darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/run.h"
#include "elevate/elevate.h"
#include "fake_tools.h"
#include "test_files.h"

namespace elevate {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

using testsupport::readFile;

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode is set. The mode is 0700, which differs from the 0755 expected of the installed helper.
void writeExecutable(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// Token files (or scripts) left behind in `dir`.
int leftoversIn(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // `rfind` with position 0 tests for a prefix only, and the resulting bool counts as 0 or 1:
    // "qv-token-x" adds 1, "my-qv-x" adds 0. Subfolders are not searched.
    n += e.path().filename().string().rfind("qv-", 0) == 0;
  }
  return n;
}

TEST(Quoting, EachQuotingKeepsItsTextIntact) {
  // An ampersand that already starts an entity is escaped again, so "&amp;" becomes "&amp;amp;"
  // and reads back as the same five characters. Quotes stay as they are, which is enough for
  // element text but not for an attribute value.
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d\"e'f&amp;amp;");
  // A single-quoted shell string cannot hold an apostrophe, so the quoting closes the string, adds
  // \' and opens it again.
  EXPECT_EQ(shellQuote("/tmp/it's here"), "'/tmp/it'\\''s here'");
  // Empty text still has to yield a word, or the arguments after it would each move up one place.
  EXPECT_EQ(shellQuote(""), "''");
  // In an AppleScript string only the backslash and the double quote get a backslash in front; the
  // shell's single quotes pass through unchanged.
  EXPECT_EQ(appleQuote(R"(/bin/bash '/tmp/a\b"c')"), R"("/bin/bash '/tmp/a\\b\"c'")");
}

// A fake root with the folders macOS has, and a temporary folder whose name needs every kind of
// quoting.
class DarwinInstall : public testing::Test {
 protected:
  void SetUp() override {
    // The fake root sits beside the folder of fake tools, not in it, so snapshots of the root
    // never include the tools or their records.
    root_ = tools_.bin().parent_path() / "root";
    paths_.launchDaemons = (root_ / "Library/LaunchDaemons").string();
    paths_.helperTools = (root_ / "Library/PrivilegedHelperTools").string();
    paths_.stateDir = (root_ / "Library/Application Support/Quorvantis").string();
    paths_.logDir = (root_ / "Library/Logs/Quorvantis").string();
    // The apostrophe matters to the shell, the double quotes and backslash to AppleScript, and the
    // space to word splitting. The token file's path runs through here, so each installation that
    // reaches osascript exercises both quoting layers.
    tmp_ = root_ / "private/var/folders/it's \"odd\" \\ here";
    paths_.tempDir = tmp_.string();
    paths_.root = root_.string();
    // The tests that look at codesign's requirement expect this same value, and the refusal cases
    // put it back after clearing it.
    paths_.teamID = "ABCDE12345";
    fs::create_directories(paths_.launchDaemons);
    fs::create_directories(tmp_);
    tools_.add("chown");
    tools_.add("launchctl");
    // Added without a reply, a fake tool succeeds and prints nothing, so by default every
    // signature is accepted.
    tools_.add("codesign");
    fs::create_directories(root_ / "opt");
    // Each file's content is its own name, so reading the installed helper tells which executable
    // was copied.
    for (const char* name : {"q", "q2"}) writeExecutable(root_ / "opt" / name, name);
  }
  std::string opt(const char* name) { return (root_ / "opt" / name).string(); }

  // osascript that runs the command of "do shell script …" through /bin/sh, like the real one.
  void realisticOsascript() {
    // Accepts exactly `-e SCRIPT`, takes the text between the quotes, removes one backslash from
    // each escaped pair (the reverse of appleQuote) and hands the rest to /bin/sh. It exits with
    // the command's own status, which is how a failing step's status reaches installDaemonDarwin.
    writeExecutable(tools_.bin() / "osascript", R"PY(#!/usr/bin/env python3
import re, subprocess, sys
if len(sys.argv) != 3 or sys.argv[1] != "-e":
    sys.exit("osascript: unexpected arguments %r" % sys.argv[1:])
m = re.fullmatch(r'do shell script "((?:[^"\\]|\\.)*)" with administrator privileges', sys.argv[2], re.S)
if not m:
    sys.exit("osascript: not a do shell script command: %s" % sys.argv[2])
sys.exit(subprocess.run(["/bin/sh", "-c", re.sub(r'\\(.)', r'\1', m.group(1))]).returncode)
)PY");
  }

  testsupport::FakeTools tools_;
  fs::path root_, tmp_;
  DarwinPaths paths_;
};

TEST_F(DarwinInstall, WritesTheTokenFileAndPropertyListAndReloadsTheJob) {
  realisticOsascript();
  // The path holds characters special to the shell, AppleScript and XML at once, so a missing
  // quoting step on its way to the program would break the installation.
  const fs::path exe =
      root_ / "Applications/Tom's & <Co> \"VPN\" \\ x/Quorvantis.app/Contents/MacOS/quorvantis";
  fs::create_directories(exe.parent_path());
  writeExecutable(exe, "the application");
  // With its newline the token file is 49 bytes, inside the program's limit of 64.
  const std::string token(48, 'a');
  auto st = installDaemonDarwin(paths_, exe.string(), "127.0.0.1:47000", token);
  ASSERT_TRUE(st) << st.error().message();

  // The daemon runs a copy in the helper tools folder, not the file in the user's bundle.
  EXPECT_EQ(readFile(paths_.helperPath()), "the application");
  struct stat helperStat {};
  ASSERT_EQ(::stat(paths_.helperPath().c_str(), &helperStat), 0);
  // The source file has mode 0700, so 0755 shows that the installer sets the mode and does not
  // carry it over.
  EXPECT_EQ(helperStat.st_mode & 0777, 0755u);

  const fs::path plist = paths_.plistPath();
  std::string text = readFile(plist);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>net.quorvantis.helper</string>\n"
            "  <key>ProgramArguments</key><array>\n"
            "    <string>" +
                paths_.helperPath() +
                "</string>\n"
            "    <string>--helper</string>\n"
            "    <string>--daemon</string>\n"
            "    <string>--addr</string>\n"
            "    <string>127.0.0.1:47000</string>\n"
            "    <string>--token-file</string>\n"
            "    <string>" +
                paths_.tokenPath() +
                "</string>\n"
                "  </array>\n"
                "  <key>RunAtLoad</key><true/>\n"
                "  <key>KeepAlive</key><true/>\n"
                "  <key>StandardOutPath</key><string>" +
                paths_.logPath() +
                "</string>\n"
                "  <key>StandardErrorPath</key><string>" +
                paths_.logPath() +
                "</string>\n"
                "</dict></plist>\n");
  EXPECT_THAT(text, testing::Not(HasSubstr(token)));

  struct stat st1 {};
  ASSERT_EQ(::stat(paths_.tokenPath().c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
  // The newline is added by the installation; the token passed in has none.
  EXPECT_EQ(readFile(paths_.tokenPath()), token + "\n");
  ASSERT_EQ(::stat(plist.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.stateDir.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(paths_.logDir));

  // Every new folder and file is handed to root without following a link.
  auto chowns = tools_.callLines("chown");
  // SetUp makes only LaunchDaemons, so the installer creates PrivilegedHelperTools, Application
  // Support, its Quorvantis folder, Logs and its Quorvantis folder: 5 folders plus 3 files give 8
  // calls.
  EXPECT_EQ(chowns.size(), 8u) << "five folders, the helper, the token and the property list";
  for (const auto& line : chowns) EXPECT_THAT(line, testing::StartsWith("-h root:wheel "));
  // What codesign checked is the private copy, against the build's team.
  auto signs = tools_.calls("codesign");
  ASSERT_EQ(signs.size(), 1u);
  // The third argument is the requirement and the last the file checked; the count is asserted
  // first because the lines below index into the list.
  ASSERT_EQ(signs[0].size(), 4u);
  EXPECT_THAT(signs[0][2], HasSubstr("certificate leaf[subject.OU] = \"ABCDE12345\""));
  EXPECT_NE(signs[0][3], exe.string());
  EXPECT_FALSE(fs::exists(signs[0][3])) << "the private copy is gone";
  // ElementsAre fixes the order too: the old job is unloaded before the new one is loaded, and the
  // unload is attempted even on a first installation.
  EXPECT_THAT(tools_.callLines("launchctl"), ElementsAre("bootout system " + plist.string(),
                                                         "bootstrap system " + plist.string()));
  // No token on any command line, and the token file is gone.
  for (const auto& line : tools_.allCallLines()) EXPECT_THAT(line, testing::Not(HasSubstr(token)));
  EXPECT_EQ(leftoversIn(tmp_), 0);
}

TEST_F(DarwinInstall, InstallingAgainReplacesThePropertyListAndReloads) {
  realisticOsascript();
  ASSERT_TRUE(installDaemonDarwin(paths_, opt("q"), "127.0.0.1:47000", std::string(48, 'a')));
  EXPECT_EQ(readFile(paths_.helperPath()), "q");
  ASSERT_TRUE(installDaemonDarwin(paths_, opt("q2"), "127.0.0.1:47001", std::string(48, 'b')));
  EXPECT_EQ(readFile(paths_.helperPath()), "q2") << "the new executable is copied in";
  std::string text = readFile(paths_.plistPath());
  EXPECT_THAT(text, HasSubstr("<string>127.0.0.1:47001</string>"));
  EXPECT_EQ(readFile(paths_.tokenPath()), std::string(48, 'b') + "\n");
  // Two installations with one bootout and one bootstrap each.
  EXPECT_EQ(tools_.callLines("launchctl").size(), 4u);
}

TEST_F(DarwinInstall, ControlCharactersAreRefusedBeforeThePrompt) {
  tools_.add("osascript");
  // Each entry has one bad value and two good ones, so each check is reached on its own. The
  // strings are spelled out as std::string because a braced list in a range `for` needs all its
  // tuples to have the same type.
  for (auto [exe, addr, token] :
       {std::tuple{opt("q") + "\n<string>/bin/sh</string>", std::string("127.0.0.1:47000"),
                   std::string(48, 'a')},
        std::tuple{opt("q"), std::string("127.0.0.1:47000\r"), std::string(48, 'a')},
        std::tuple{opt("q"), std::string("127.0.0.1:47000"), std::string(48, 'a') + "\n"}}) {
    auto st = installDaemonDarwin(paths_, exe, addr, token);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), testing::StartsWith("install daemon: control character in "));
  }
  // Neither a prompt nor a token file: the values are checked before either step.
  EXPECT_TRUE(tools_.calls("osascript").empty());
  EXPECT_EQ(leftoversIn(tmp_), 0);
}

TEST_F(DarwinInstall, ACancelledPromptGivesTheInstallErrorAndLeavesNoFile) {
  // This osascript only fails with the given message and never runs the command it receives, so
  // nothing of the installer program is executed.
  tools_.add("osascript", {"", "0:93: execution error: User canceled. (-128)\n", 1, {}});
  auto st = installDaemonDarwin(paths_, opt("q"), "127.0.0.1:47000", std::string(48, 'a'));
  ASSERT_FALSE(st);
  // The exit status comes first and the tool's output follows in parentheses, without its final
  // newline.
  EXPECT_EQ(st.error().message(),
            "install daemon: exit status 1 (0:93: execution error: User canceled. (-128))");
  EXPECT_EQ(leftoversIn(tmp_), 0);
  EXPECT_TRUE(tools_.calls("launchctl").empty());
  EXPECT_FALSE(fs::exists(paths_.plistPath()));
}

TEST_F(DarwinInstall, AFailingScriptStepGivesItsOutput) {
  realisticOsascript();
  // Only the bootstrap call fails; bootout keeps the default success, so the program gets as far
  // as its last step.
  tools_.on("launchctl", {"bootstrap"}, {"", "Bootstrap failed: 5: Input/output error\n", 5, {}});
  auto st = installDaemonDarwin(paths_, opt("q"), "127.0.0.1:47000", std::string(48, 'a'));
  ASSERT_FALSE(st);
  // The 5 passes from launchctl through bash, /bin/sh and osascript without change.
  EXPECT_EQ(st.error().message(),
            "install daemon: exit status 5 (Bootstrap failed: 5: Input/output error)");
  EXPECT_EQ(leftoversIn(tmp_), 0);
}

TEST_F(DarwinInstall, AnUnwritableTemporaryFolderStopsBeforeThePrompt) {
  tools_.add("osascript");
  // The token file has to be written before the prompt, so a folder that does not exist ends the
  // installation with no question put to the user.
  paths_.tempDir = (root_ / "no such folder").string();
  auto st = installDaemonDarwin(paths_, opt("q"), "127.0.0.1:47000", std::string(48, 'a'));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no such folder"));
  EXPECT_TRUE(tools_.calls("osascript").empty());
}

// Every entry of the fake root below `top` (the caller's temporary folder aside): its kind, mode,
// owner and contents or link target.
std::map<std::string, std::string> snapshot(const fs::path& top, const fs::path& skip) {
  // A map sorts by path, so two snapshots compare equal whatever order the folders are read in.
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders by default, so a planted link is recorded as a
  // link and its target is not walked through it.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (p == skip) {
      // Without this call `continue` would skip the folder's own entry but the iterator would
      // still descend into it.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The whole st_mode is kept, including the file type bits, so a file replaced by a link or
    // folder shows up as a change.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      what += readFile(p);
    }
    out[p.string()] = what;
  }
  return out;
}

// Neither root nor the user id the programs here are given as the caller's. Giving files to this
// id needs root, so the tests that use it must run as root.
constexpr uid_t kNobody = 65534;

// What a local user could hand the installer, or plant on its way: each is refused before
// anything is written, and the job is not touched.
TEST_F(DarwinInstall, WhatCannotBeTrustedIsRefusedWithNothingChanged) {
  realisticOsascript();
  // A first installation, so that there is something to keep intact.
  ASSERT_TRUE(installDaemonDarwin(paths_, opt("q"), "127.0.0.1:47000", std::string(48, 'a')));
  // Forgets the first installation's calls, so the check for no launchctl call below sees the
  // refused attempts only.
  tools_.clearCalls();
  struct Case {
    const char* name;
    // Runs after the shared reset and before the snapshot, so what it plants belongs to the state
    // that must stay unchanged.
    std::function<std::string()> arrange;  // gives the executable to install
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"someone else's file",
       [&] {
         // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
         // lambda that returns a string.
         EXPECT_EQ(::chown(opt("q2").c_str(), kNobody, kNobody), 0);
         return opt("q2");
       },
       "belongs to neither the user who asked nor root"},
      {"a link to a root-only file",
       [&] {
         // The target q2 belongs to root here and would be accepted by its own path, so the
         // refusal is due to the link alone.
         fs::create_symlink(root_ / "opt/q2", root_ / "opt/link");
         return opt("link");
       },
       "is a symbolic link"},
      {"an unsigned executable",
       [&] {
         tools_.add("codesign", {"", "q2: code object is not signed at all\n", 1, {}, {}});
         return opt("q2");
       },
       "does not carry this release's signature (q2: code object is not signed at all)"},
      {"an executable signed by someone else",
       [&] {
         // The expected refusal is taken from the third line of this output, so the message must
         // carry codesign's text beyond its first line.
         tools_.add("codesign",
                    {"", "q2: valid on disk\nq2: does not satisfy its designated Requirement\n"
                         "test-requirement: code failed to satisfy specified code requirement(s)\n",
                     3, {}, {}});
         return opt("q2");
       },
       "code failed to satisfy specified code requirement(s)"},
      {"a link planted for the helper folder",
       [&] {
         // The real folder, with the installed helper inside, is moved away and a link to it takes
         // its place. All the contents are still reachable, yet the link itself has to be refused.
         fs::create_directories(root_ / "elsewhere");
         fs::rename(paths_.helperTools, root_ / "elsewhere/tools");
         fs::create_directory_symlink(root_ / "elsewhere/tools", paths_.helperTools);
         return opt("q2");
       },
       "is a symbolic link"},
      {"a folder above the state that others may write to",
       [&] {
         // The changed folder is the parent of stateDir, not stateDir itself, so the check has to
         // look further up than the folder written in.
         fs::permissions(root_ / "Library/Application Support", fs::perms::group_write,
                         fs::perm_options::add);
         return opt("q2");
       },
       "writable by others than root"},
      {"a build that names no team",
       [&] {
         paths_.teamID = "";
         return opt("q2");
       },
       "names no publisher team"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the installed state with a signed, caller-owned q2.
    fs::remove_all(root_ / "elsewhere");
    fs::remove(root_ / "opt/link");
    ASSERT_EQ(::chown(opt("q2").c_str(), 0, 0), 0);
    // Replaces the failing reply an earlier case may have set with one that succeeds.
    tools_.add("codesign");
    paths_.teamID = "ABCDE12345";
    std::string exe = c.arrange();
    auto before = snapshot(root_, tmp_);
    // Address and token differ from the first installation's, so a plist or token file written in
    // spite of the refusal would change the snapshot.
    auto st = installDaemonDarwin(paths_, exe, "127.0.0.1:47001", std::string(48, 'b'));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.refusal));
    EXPECT_EQ(snapshot(root_, tmp_), before);
    EXPECT_TRUE(tools_.calls("launchctl").empty());
    EXPECT_EQ(leftoversIn(tmp_), 0);
    // Must happen before the next round, whose reset deletes "elsewhere" and would take the real
    // helper folder with it. The link goes first, since a folder cannot be renamed onto a link;
    // fs::remove deletes the link and not its target.
    if (fs::is_symlink(paths_.helperTools)) {
      fs::remove(paths_.helperTools);
      fs::rename(root_ / "elsewhere/tools", paths_.helperTools);
    }
    fs::permissions(root_ / "Library/Application Support", fs::perms::group_write,
                    fs::perm_options::remove);
  }
  EXPECT_EQ(readFile(paths_.helperPath()), "q") << "the first installation is intact";
  EXPECT_EQ(readFile(paths_.tokenPath()), std::string(48, 'a') + "\n");
}

// The token file is the caller's to name: only a small regular file of theirs is read, and a
// device or a pipe in its place never holds root's shell.
TEST_F(DarwinInstall, OnlyASmallTokenFileOfTheCallersIsRead) {
  const fs::path dir = root_ / "tokens";
  fs::create_directories(dir);
  const std::string good = std::string(48, 'c') + "\n";
  // 49 bytes plus 40 make 89, over the limit of 64, although the file begins with a well-formed
  // token.
  std::ofstream(dir / "big") << good << std::string(40, 'x');
  std::ofstream(dir / "theirs") << good;
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
  std::ofstream(dir / "real") << good;
  fs::create_symlink(dir / "real", dir / "link");
  // Opening a pipe that has no writer blocks, so the program has to refuse it by its type before
  // opening it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The program is run directly here, because installDaemonDarwin writes its own token file and
  // offers no way to name another.
  const std::string script = darwinInstallScript(paths_, opt("q"), "127.0.0.1:47000");
  for (auto [file, refusal] : {
           std::pair{std::string("/dev/zero"), "the token file is not a regular file"},
           std::pair{(dir / "pipe").string(), "the token file is not a regular file"},
           std::pair{(dir / "link").string(), "the token file is a symbolic link"},
           std::pair{(dir / "big").string(), "the token file is larger than 64 bytes"},
           std::pair{(dir / "theirs").string(), "belongs to neither the user who asked nor root"},
           std::pair{(dir / "missing").string(), "the token file is not a regular file"},
       }) {
    SCOPED_TRACE(file);
    base::RunOptions opts;
    // Bounds the test if the program should hang on a source; a run ended that way would lack the
    // expected refusal.
    opts.limit = std::chrono::seconds(60);
    opts.log = [](std::string_view) {};
    // With `bash -c` the word after the program becomes $0, the file $1 and the caller's id $2.
    // The caller is 1000, so files owned by root pass the owner check and the one owned by 65534
    // does not.
    auto out = base::run("/bin/bash", {"-c", script, "qv-install", file, "1000"}, opts);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.output, HasSubstr(refusal));
  }
  EXPECT_FALSE(fs::exists(paths_.helperPath()));
  // The token file is refused before the executable's signature is looked at.
  EXPECT_TRUE(tools_.calls("codesign").empty());
}

// A regular file when it is looked at, a pipe by the time it is opened: the open blocks, and the
// watchdog ends it when the time for reading is up (cut to 1 s here).
TEST_F(DarwinInstall, AFileSwappedForAPipeAfterItsCheckIsGivenUpInTime) {
  const fs::path token = root_ / "token";
  std::ofstream(token) << std::string(48, 'c') << "\n";
  testsupport::FakeReply real, swap;
  // Passes the call on to the system's ls, so the program gets genuine listings from a tool that
  // is otherwise a fake.
  real.run = "exec /bin/ls \"$@\"";
  // The swap takes place inside the program's own ls call: the file is removed, a pipe of the same
  // name and owner is made, and the real ls then answers.
  swap.run = "rm -f -- " + shellQuote(token.string()) + " && mkfifo -m 600 -- " +
             shellQuote(token.string()) + "; " + real.run;
  tools_.add("ls", real);
  // Only the listing of the token file, with exactly these arguments, triggers the swap; other ls
  // calls get the plain reply.
  tools_.on("ls", {"-ldni", "--", token.string()}, swap);
  std::string script = darwinInstallScript(paths_, opt("q"), "127.0.0.1:47000");
  const size_t limit = script.find("READ_LIMIT=10\n");
  // Stops the test if the program's text no longer has this line; `replace` would throw at npos.
  // The 14 characters replaced include the newline, so a longer number such as 100 would not
  // match.
  ASSERT_NE(limit, std::string::npos);
  script.replace(limit, 14, "READ_LIMIT=1\n");

  base::RunOptions opts;
  // Far above the shortened limit of 1 s, so the message expected below comes from the program's
  // own watchdog and not from this limit.
  opts.limit = std::chrono::seconds(60);
  opts.log = [](std::string_view) {};
  auto out = base::run("/bin/bash", {"-c", script, "qv-install", token.string(), "1000"}, opts);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.output, HasSubstr("install: reading the token file took too long"));
  EXPECT_FALSE(fs::exists(paths_.helperPath()));
  EXPECT_TRUE(tools_.calls("codesign").empty());
}

}  // namespace
}  // namespace elevate
