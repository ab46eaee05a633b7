#include "elevate/elevate_darwin.h"

#include <unistd.h>

#include "base/code_requirement.h"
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

namespace {

// The root side, after the values above it: every check comes before the first write, and
// nothing is written through a link. Folders are checked with `ls -ldn` (the same columns on
// every system: type and mode, links, owner id) from the top down; files are new files made by
// mktemp in a checked folder and renamed over the old ones. The executable and the token file
// are each opened once, within a time limit, and copied from that descriptor; the executable's
// copy in a private folder is what codesign checks and what is put in place.
constexpr const char kInstallBody[] = R"QVSCRIPT(
TOKENFILE=${1:-} CALLER=${2:-}
READ_LIMIT=10
MAX_EXE_BYTES=$((256 * 1024 * 1024))

die() {
  echo "install: $*" >&2
  exit 1
}

[[ $CALLER =~ ^[0-9]+$ ]] || die "bad caller id"
[ -n "$REQUIREMENT" ] || die "this build names no publisher team, so no executable can be checked"
[[ $SOURCE == /* ]] || die "the executable path must be absolute"

# A folder that only root may change: a real folder (no link), owned by root, writable by no one
# else.
check_dir() {
  local d=$1 mode owner
  [ -L "$d" ] && die "$d is a symbolic link"
  [ -d "$d" ] || die "$d is not a folder"
  read -r mode _ owner _ < <(ls -ldn -- "$d") || die "cannot inspect $d"
  [ "$owner" = 0 ] || die "$d is not owned by root"
  if [ "${mode:5:1}" = w ] || [ "${mode:8:1}" = w ]; then die "$d is writable by others than root"; fi
}

# The folder and every folder above it, up to the top of the installation.
check_root_owned() {
  local d=$1
  while :; do
    check_dir "$d"
    [ "$d" = "${TOP:-/}" ] && break
    [ "$d" = / ] && break
    d=$(dirname -- "$d")
  done
}

# The folder, or the nearest one above it that exists, and every folder above that.
check_dir_or_parent() {
  local d=$1
  while ! [ -e "$d" ] && ! [ -L "$d" ]; do d=$(dirname -- "$d"); done
  check_root_owned "$d"
}

# Makes the missing folders down to DIR one at a time (MODE for DIR, 0755 above it), each after
# its parent's check.
ensure_dir() {
  local d=$1 mode=$2 parent
  if [ -e "$d" ] || [ -L "$d" ]; then
    check_root_owned "$d"
    return
  fi
  parent=$(dirname -- "$d")
  [ "$parent" != "$d" ] || die "cannot make $d"
  ensure_dir "$parent" 755
  mkdir -m "$mode" -- "$d" || die "cannot make $d"
  chown -h root:wheel "$d" || die "cannot hand $d to root"
  check_dir "$d"
}

# Standard input to DIR/NAME (root:wheel, MODE): a new file in the checked folder DIR, renamed
# over whatever had that name (an old link is removed, never followed).
put_file() {
  local dir=$1 name=$2 mode=$3 tmp
  tmp=$(mktemp "$dir/.$name.XXXXXX") || die "cannot write in $dir"
  if ! cat >"$tmp" || ! chown -h root:wheel "$tmp" || ! chmod "$mode" "$tmp"; then
    rm -f -- "$tmp"
    die "cannot write $dir/$name"
  fi
  if [ -L "$dir/$name" ]; then rm -f -- "$dir/$name"; fi
  if [ -d "$dir/$name" ] || ! mv -f -- "$tmp" "$dir/$name"; then
    rm -f -- "$tmp"
    die "cannot write $dir/$name"
  fi
}

# Opens PATH once and, when what was opened is the regular file PATH named when it was looked at
# (no link, owned by the caller or root), copies at most LIMIT + 1 bytes of it from that
# descriptor to standard output. The open and the copy get READ_LIMIT seconds: a pipe put in the
# file's place blocks the open. Exit status: 0 copied, 3 not a regular file, 4 someone else's,
# 5 changed while being opened, 6 a link, 124 out of time.
#
# The watchdog waits on a pipe that this shell closes once the copy has ended, and kills the
# copy only when its wait ran out. It is never sent a signal: a signal that reached it between
# its fork and its exec would run this shell's EXIT trap there and remove WORK from under us.
copy_opened() {
  local path=$1 limit=$2 ino owner pid rc=0
  [ -L "$path" ] && return 6
  [ -f "$path" ] || return 3
  read -r ino _ _ owner _ < <(ls -ldni -- "$path") || return 1
  [ "$owner" = "$CALLER" ] || [ "$owner" = 0 ] || return 4
  (
    exec 3<"$path" || exit 1
    read -r i m _ o _ < <(ls -lLdni /dev/fd/3) || exit 1
    [ "${m:0:1}" = - ] || exit 3
    [ "$o" = "$CALLER" ] || [ "$o" = 0 ] || exit 4
    [ "$i" = "$ino" ] || exit 5
    head -c "$((limit + 1))" <&3
  ) &
  pid=$!
  # shellcheck disable=SC2016  # the watchdog expands its own arguments
  exec 4> >(/bin/bash -c 'start=$SECONDS; read -r -t "$1" _ || true
    if (( SECONDS - start >= $1 )); then kill -9 "$2" 2>/dev/null; fi' watchdog "$READ_LIMIT" "$pid" \
    >/dev/null 2>&1)
  wait "$pid" || rc=$?
  exec 4>&-
  [ "$rc" = 137 ] && rc=124
  return "$rc"
}

copy_error() {
  case $1 in
    3) die "$2 is not a regular file" ;;
    4) die "$2 belongs to neither the user who asked nor root" ;;
    5) die "$2 changed while it was being read" ;;
    6) die "$2 is a symbolic link" ;;
    124) die "reading $2 took too long" ;;
    *) die "cannot read $2" ;;
  esac
}

size_of() { wc -c <"$1" | tr -d ' '; }

WORK=$(mktemp -d) || die "cannot make a private folder"
trap 'rm -rf -- "$WORK"' EXIT

# The token: one line of 48 lower-case hexadecimal digits, in a small file of the caller's.
rc=0
copy_opened "$TOKENFILE" 64 >"$WORK/token" || rc=$?
[ "$rc" = 0 ] || copy_error "$rc" "the token file"
(( $(size_of "$WORK/token") <= 64 )) || die "the token file is larger than 64 bytes"
token=
IFS= read -r token <"$WORK/token" || true
[[ $token =~ ^[0-9a-f]{48}$ ]] || die "bad token"

# The executable, copied once into the private folder; the copy must carry the publisher's
# signature.
copy_opened "$SOURCE" "$MAX_EXE_BYTES" >"$WORK/helper" || rc=$?
[ "$rc" = 0 ] || copy_error "$rc" "$SOURCE"
(( $(size_of "$WORK/helper") <= MAX_EXE_BYTES )) || die "$SOURCE is larger than $MAX_EXE_BYTES bytes"
chmod 755 "$WORK/helper"
if ! verdict=$(codesign --verify --strict "-R=$REQUIREMENT" "$WORK/helper" 2>&1); then
  die "$SOURCE does not carry this release's signature ($verdict)"
fi

for d in "$HELPER_DIR" "$LAUNCH_DIR" "$STATE" "$LOGDIR"; do check_dir_or_parent "$d"; done

# A fresh root-owned copy at every installation, swapped in by a rename, so that a running
# helper keeps its file until it is restarted.
ensure_dir "$HELPER_DIR" 755
put_file "$HELPER_DIR" "$LABEL" 755 <"$WORK/helper"
ensure_dir "$STATE" 700
chmod 700 "$STATE"
printf '%s\n' "$token" | put_file "$STATE" helper.token 600
ensure_dir "$LOGDIR" 755
ensure_dir "$LAUNCH_DIR" 755
put_file "$LAUNCH_DIR" "$LABEL.plist" 600 <<'PLISTEOF'
)QVSCRIPT";

}  // namespace

std::string darwinInstallScript(const DarwinPaths& p, const std::string& exe,
                                const std::string& addr) {
  // The here-document's delimiter is quoted, so the shell expands nothing inside it.
  std::string requirement =
      base::validTeamID(p.teamID) ? base::publisherRequirement(p.teamID) : std::string();
  return base::cat("set -euo pipefail\n"
                   "umask 077\n"
                   "SOURCE=", shellQuote(exe), "\n",
                   "TOP=", shellQuote(p.root), "\n",
                   "LABEL=", shellQuote(p.label), "\n",
                   "HELPER_DIR=", shellQuote(p.helperTools), "\n",
                   "LAUNCH_DIR=", shellQuote(p.launchDaemons), "\n",
                   "PLIST=", shellQuote(p.plistPath()), "\n",
                   "STATE=", shellQuote(p.stateDir), "\n",
                   "LOGDIR=", shellQuote(p.logDir), "\n",
                   "REQUIREMENT=", shellQuote(requirement), "\n",
                   kInstallBody, daemonPlist(p, addr),
                   "PLISTEOF\n"
                   "launchctl bootout system \"$PLIST\" 2>/dev/null || true\n"
                   "launchctl bootstrap system \"$PLIST\"\n");
}

base::Status installDaemonDarwin(const DarwinPaths& p, const std::string& exe,
                                 const std::string& addr, const std::string& token) {
  if (auto st = checkInstallValues(exe, addr, token); !st) return st;
  auto tokenFile = ScriptFile::Write(p.tempDir, token + "\n", "qv-token-", "");
  if (!tokenFile) return tokenFile.error();
  std::string command = "/bin/bash -c " + shellQuote(darwinInstallScript(p, exe, addr)) +
                        " qv-install " + shellQuote(tokenFile->path()) + " " +
                        std::to_string(::getuid());
  std::string apple = "do shell script " + appleQuote(command) + " with administrator privileges";
  base::RunOptions opts;
  opts.limit = kInstallLimit;
  opts.log = [](std::string_view) {};  // the GUI keeps no log
  auto out = base::run("osascript", {"-e", apple}, opts);
  if (out.err) return installError(*out.err, out.output);
  return base::ok();
}

}  // namespace elevate
