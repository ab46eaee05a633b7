#include "elevate/elevate_linux.h"

#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "base/run.h"
#include "elevate/elevate.h"
#include "elevate/script_file.h"

namespace elevate {
namespace {

// One argument of a unit's ExecStart: double-quoted, with systemd's specifiers and variable
// references written so that they stay literal.
std::string unitQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string helperUnit(const LinuxPaths& p, const std::string& exe, const std::string& addr) {
  return base::cat(
      "[Unit]\n"
      "Description=Quorvantis tunnel helper\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=",
      unitQuote(exe), " --helper --daemon --addr ", unitQuote(addr), " --token-file ",
      unitQuote(p.tokenPath()), "\n",
      "Restart=always\n"
      "RestartSec=1\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
}

std::string linuxInstallScript(const LinuxPaths& p, bool systemd, const std::string& exe,
                               const std::string& addr, const std::string& token) {
  std::string head = base::cat(
      "#!/bin/bash\n"
      "set -e\n"
      "STATE=",
      shellQuote(p.stateDir), "\n", "TOKEN=", shellQuote(p.tokenPath()), "\n",
      "umask 077\n"
      "mkdir -p \"$STATE\"\n"
      "chown root:root \"$STATE\"\n"
      "chmod 700 \"$STATE\"\n"
      "rm -f \"$TOKEN\"\n"
      "cat > \"$TOKEN\" <<'TOKENEOF'\n",
      token, "\n", "TOKENEOF\n");
  if (systemd) {
    return base::cat(head, "UNIT=", shellQuote(p.unitPath()), "\n",
                     "rm -f \"$UNIT\"\n"
                     "cat > \"$UNIT\" <<'UNITEOF'\n",
                     helperUnit(p, exe, addr),
                     "UNITEOF\n"
                     "chmod 644 \"$UNIT\"\n"
                     "systemctl daemon-reload\n"
                     "systemctl enable ",
                     shellQuote(p.unitName), "\n", "systemctl restart ", shellQuote(p.unitName),
                     "\n");
  }
  // An earlier helper is stopped only if the saved id still names a helper process.
  return base::cat(
      head, "EXE=", shellQuote(exe), "\n", "ADDR=", shellQuote(addr), "\n",
      "PIDFILE=", shellQuote(p.pidPath()), "\n", "LOGDIR=", shellQuote(p.logDir), "\n",
      "mkdir -p \"$LOGDIR\"\n"
      "chmod 700 \"$LOGDIR\"\n"
      "if [ -s \"$PIDFILE\" ]; then\n"
      "  old=$(cat \"$PIDFILE\")\n"
      "  if tr '\\0' '\\n' 2>/dev/null <\"/proc/$old/cmdline\" | grep -qx -- --helper; then\n"
      "    kill \"$old\" 2>/dev/null || true\n"
      "    for _ in $(seq 50); do kill -0 \"$old\" 2>/dev/null || break; sleep 0.1; done\n"
      "    kill -9 \"$old\" 2>/dev/null || true\n"
      "  fi\n"
      "fi\n"
      "rm -f \"$PIDFILE\"\n"
      // The new session's first process writes its own id, then becomes the helper.
      "setsid -f /bin/bash -c 'echo $$ >\"$1\"; shift; exec \"$@\"' quorvantis-helper "
      "\"$PIDFILE\" \"$EXE\" --helper --daemon --addr \"$ADDR\" --token-file \"$TOKEN\" "
      "</dev/null >>\"$LOGDIR/helper.log\" 2>&1\n"
      "for _ in $(seq 50); do [ -s \"$PIDFILE\" ] && break; sleep 0.1; done\n"
      "[ -s \"$PIDFILE\" ]\n");
}

base::Status installDaemonLinux(const LinuxPaths& p, const std::string& exe,
                                const std::string& addr, const std::string& token) {
  std::error_code ec;
  bool systemd = std::filesystem::is_directory(p.systemdRunDir, ec);
  auto script = ScriptFile::Write(p.tempDir, linuxInstallScript(p, systemd, exe, addr, token));
  if (!script) return script.error();
  bool root = p.isRoot ? p.isRoot() : ::geteuid() == 0;
  base::RunOptions opts;
  opts.limit = kInstallLimit;
  opts.log = [](std::string_view) {};  // the GUI keeps no log
  auto out = root ? base::run("bash", {script->path()}, opts)
                  : base::run("pkexec", {"/bin/bash", script->path()}, opts);
  if (out.err) return installError(*out.err, out.output);
  return base::ok();
}

}  // namespace elevate
