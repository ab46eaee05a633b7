/*
 * Builds the root program and the launchd property list as plain text, then has the
 * administrator's prompt run the program. installDaemonDarwin checks the values, writes the token
 * to a file, wraps the text from darwinInstallScript in two more layers of quoting and waits for
 * osascript. The property list travels inside that program, so both text builders touch no file
 * themselves.
 */
#include "elevate/elevate_darwin.h"

#include "base/format.h"
#include "base/run.h"
#include "elevate/elevate.h"
#include "elevate/script_file.h"

namespace elevate {

// Values stand as element text, where escaping &, < and > is enough: a folder named A&B is written
// A&amp;B. Each argument is an element of its own, so blanks in a path need no shell quoting.
std::string daemonPlist(const DarwinPaths& p, const std::string& addr) {
  std::string log = xmlEscape(p.logPath());
  return base::cat(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>",
      xmlEscape(p.label),
      "</string>\n"
      "  <key>ProgramArguments</key><array>\n"
      "    <string>",
      xmlEscape(p.helperPath()),
      "</string>\n"
      "    <string>--helper</string>\n"
      "    <string>--daemon</string>\n"
      "    <string>--addr</string>\n"
      "    <string>",
      xmlEscape(addr),
      "</string>\n"
      "    <string>--token-file</string>\n"
      "    <string>",
      xmlEscape(p.tokenPath()),
      "</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>StandardOutPath</key><string>",
      log,
      "</string>\n"
      "  <key>StandardErrorPath</key><string>",
      log,
      "</string>\n"
      "</dict></plist>\n");
}

// With set -e a failing step ends the installation, so the order matters. The token is checked
// first: a missing or empty file leaves it blank, and the pattern refuses it before anything is
// changed. The copy gets its owner and mode as .new and is then renamed, so the helper's path does
// not name a half-written file. umask 077 precedes the token's creation, which closes the file to
// others even before chmod. bootout may fail, as when no job is loaded yet; bootstrap may not, and
// its status becomes the program's.
std::string darwinInstallScript(const DarwinPaths& p, const std::string& exe,
                                const std::string& addr) {
  // The here-document's delimiter is quoted, so the shell expands nothing inside it.
  return base::cat(
      "set -e\n"
      "SOURCE=",
      shellQuote(exe), "\n", "HELPER_DIR=", shellQuote(p.helperTools), "\n",
      "HELPER=", shellQuote(p.helperPath()), "\n", "PLIST=", shellQuote(p.plistPath()), "\n",
      "STATE=", shellQuote(p.stateDir), "\n", "TOKEN=", shellQuote(p.tokenPath()), "\n",
      "LOGDIR=", shellQuote(p.logDir), "\n",
      "token=\n"
      "IFS= read -r token <\"$1\" || true\n"
      "[[ $token =~ ^[0-9a-f]{48}$ ]] || { echo 'install: bad token' >&2; exit 1; }\n"
      // A fresh root-owned copy at every installation, swapped in by a rename.
      "mkdir -p \"$HELPER_DIR\"\n"
      "chown root:wheel \"$HELPER_DIR\"\n"
      "chmod 755 \"$HELPER_DIR\"\n"
      "rm -f \"$HELPER.new\"\n"
      "cp \"$SOURCE\" \"$HELPER.new\"\n"
      "chown root:wheel \"$HELPER.new\"\n"
      "chmod 755 \"$HELPER.new\"\n"
      "mv -f \"$HELPER.new\" \"$HELPER\"\n"
      "umask 077\n"
      "mkdir -p \"$STATE\" \"$LOGDIR\"\n"
      "chown root:wheel \"$STATE\" \"$LOGDIR\"\n"
      "chmod 700 \"$STATE\"\n"
      "chmod 755 \"$LOGDIR\"\n"
      "rm -f \"$TOKEN\"\n"
      "printf '%s\\n' \"$token\" >\"$TOKEN\"\n"
      "chown root:wheel \"$TOKEN\"\n"
      "chmod 600 \"$TOKEN\"\n"
      "cat > \"$PLIST\" <<'PLISTEOF'\n",
      daemonPlist(p, addr),
      "PLISTEOF\n"
      "chown root:wheel \"$PLIST\"\n"
      "chmod 600 \"$PLIST\"\n"
      "launchctl bootout system \"$PLIST\" 2>/dev/null || true\n"
      "launchctl bootstrap system \"$PLIST\"\n");
}

base::Status installDaemonDarwin(const DarwinPaths& p, const std::string& exe,
                                 const std::string& addr, const std::string& token) {
  if (auto st = checkInstallValues(exe, addr, token); !st) return st;
  // tokenFile must live until run() returns, because the program opens the file by its path;
  // leaving the scope removes it, also on the error return.
  auto tokenFile = ScriptFile::Write(p.tempDir, token + "\n", "qv-token-", "");
  if (!tokenFile) return tokenFile.error();
  // Quoting goes from the inside out: the program has quoted its own values, shellQuote makes it
  // one word for sh, and appleQuote makes the command one AppleScript literal. it's becomes
  // 'it'\''s' for sh, then its backslash is doubled for AppleScript. qv-install fills $0, so the
  // token file's path arrives as $1.
  std::string command = "/bin/bash -c " + shellQuote(darwinInstallScript(p, exe, addr)) +
                        " qv-install " + shellQuote(tokenFile->path());
  std::string apple = "do shell script " + appleQuote(command) + " with administrator privileges";
  base::RunOptions opts;
  opts.limit = kInstallLimit;
  opts.log = [](std::string_view) {};  // the GUI keeps no log
  auto out = base::run("osascript", {"-e", apple}, opts);
  if (out.err) return installError(*out.err, out.output);
  return base::ok();
}

}  // namespace elevate
