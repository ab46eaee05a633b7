#!/bin/bash
# install-helper: the root side of the helper's installation on Linux. It is a root-owned file in
# a root-owned folder that also holds the helper executable the service runs:
#   /opt/quorvantis/          from the .deb (the package's own files; nothing is copied)
#   /usr/local/libexec/quorvantis/
#                             for an application unpacked from the release archive: the executable
#                             the user runs is copied in at every installation
# The administrator prompt (pkexec) runs this file through the polkit action of its folder. The
# first installation from the archive has no such file yet: the application then runs this same
# text with `bash -c` through pkexec's own action, and the text puts itself in place first.
#
#   install-helper SOURCE ADDR -           install (or reinstall) and (re)start the helper:
#                                          SOURCE the executable the user runs, ADDR
#                                          "unix:/run/quorvantis/helper.sock" (the control socket,
#                                          the one address the installed helper listens on), the
#                                          48-digit token on standard input
#   install-helper SOURCE ADDR TOKENFILE   the same with the token in a regular file of at most 64
#                                          bytes owned by the caller (never on a command line)
#   install-helper --policy ENTRY ACTION   print the polkit action for an installer at ENTRY
#
# Every value is checked before it is used and written only by printf, never into shell text.
# Nothing is written before every check has passed, and nothing through a link: every folder is
# checked (a real folder that only root may change, and so is every folder above it) before
# anything is made in it, folders are made one at a time after their parent's check, and files are
# written as new files in the checked folder, then renamed over the old ones. What the service
# runs is copied from one descriptor opened on SOURCE (a regular file, no link, owned by the
# caller or root) and must carry the release's signature (SOURCE.sig, Ed25519 by the key below,
# checked on the copy before it is put in place).
# QV_INSTALL_ROOT puts every system path below another folder (tests only: pkexec does not pass
# the caller's environment on).
set -euo pipefail
umask 022

ROOT=${QV_INSTALL_ROOT:-}
LOCAL_DIR=$ROOT/usr/local/libexec/quorvantis
POLKIT_DIR=$ROOT/usr/share/polkit-1/actions
UNIT_DIR=$ROOT/etc/systemd/system
SYSTEMD_RUN=$ROOT/run/systemd/system
STATE=$ROOT/var/lib/quorvantis
LOGDIR=$ROOT/var/log/quorvantis
RUN_DIR=$ROOT/run/quorvantis
SOCKET=$RUN_DIR/helper.sock
UNIT_NAME=quorvantis-helper.service
LOCAL_ACTION=net.quorvantis.install-helper.local
# The release's public key (64 hex digits), filled in when the application is built.
UPDATE_KEY=@QV_UPDATE_KEY_HEX@
# The user who asked for the installation: pkexec names them; a caller that is root already, root.
CALLER=${PKEXEC_UID:-0}
# The largest executable copied, and how long reading what the caller names may take.
MAX_EXE_BYTES=$((256 * 1024 * 1024))
READ_LIMIT=10

die() {
  echo "install-helper: $*" >&2
  exit 1
}

has_control() { [[ $1 == *[[:cntrl:]]* ]]; }

policy() {
  local entry=$1 action=$2
  has_control "$entry" && die "control character in the installer path"
  [[ $action =~ ^[a-z0-9.-]+$ ]] || die "bad action name"
  entry=${entry//&/&amp;}
  entry=${entry//</&lt;}
  entry=${entry//>/&gt;}
  printf '%s\n' \
    '<?xml version="1.0" encoding="UTF-8"?>' \
    '<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"' \
    ' "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">' \
    '<policyconfig>' \
    '  <vendor>Quorvantis</vendor>' \
    "  <action id=\"$action\">" \
    '    <description>Install the Quorvantis tunnel helper</description>' \
    '    <description xml:lang="ru">Установка служебного процесса Quorvantis</description>' \
    '    <message>Quorvantis needs administrator rights to install its tunnel helper, which routes the computer'"'"'s traffic through the VPN.</message>' \
    '    <message xml:lang="ru">Quorvantis нужны права администратора, чтобы установить служебный процесс, который направляет трафик компьютера через VPN.</message>' \
    '    <defaults>' \
    '      <allow_any>auth_admin</allow_any>' \
    '      <allow_inactive>auth_admin</allow_inactive>' \
    '      <allow_active>auth_admin</allow_active>' \
    '    </defaults>' \
    "    <annotate key=\"org.freedesktop.policykit.exec.path\">$entry</annotate>" \
    '  </action>' \
    '</policyconfig>'
}

# One argument of ExecStart: double-quoted, systemd's specifiers and variables kept literal.
unit_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//%/%%}
  s=${s//\$/\$\$}
  printf '"%s"' "$s"
}

# The unit: restarted whenever it ends, however often, and kept to what the helper does: network
# configuration through netlink and the tools it runs, the TUN device, its state folder and the
# resolver file.
unit() {
  local exe=$1 addr=$2
  printf '%s\n' \
    '[Unit]' \
    'Description=Quorvantis tunnel helper' \
    'After=network.target' \
    'StartLimitIntervalSec=0' \
    '' \
    '[Service]' \
    "ExecStart=$(unit_quote "$exe") --helper --daemon --addr $(unit_quote "$addr") --token-file $(unit_quote "$STATE/helper.token")" \
    'Restart=always' \
    'RestartSec=1' \
    'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE' \
    'NoNewPrivileges=yes' \
    'ProtectSystem=yes' \
    'ProtectHome=yes' \
    'PrivateTmp=yes' \
    'DevicePolicy=closed' \
    'DeviceAllow=/dev/net/tun rw' \
    'ProtectKernelTunables=yes' \
    'ProtectKernelModules=yes' \
    'ProtectKernelLogs=yes' \
    'ProtectControlGroups=yes' \
    'ProtectClock=yes' \
    'ProtectHostname=yes' \
    'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK' \
    'RestrictNamespaces=yes' \
    'RestrictRealtime=yes' \
    'RestrictSUIDSGID=yes' \
    'LockPersonality=yes' \
    'MemoryDenyWriteExecute=yes' \
    'RemoveIPC=yes' \
    'SystemCallArchitectures=native' \
    'SystemCallFilter=@system-service' \
    'SystemCallErrorNumber=EPERM' \
    'UMask=0077' \
    '' \
    '[Install]' \
    'WantedBy=multi-user.target'
}

# A folder that only root may change: a real folder (no link), owned by root, writable by no one
# else.
check_dir() {
  local d=$1 owner mode
  [ -L "$d" ] && die "$d is a symbolic link"
  [ -d "$d" ] || die "$d is not a folder"
  read -r owner mode < <(stat -c '%u %a' -- "$d") || die "cannot inspect $d"
  [ "$owner" = 0 ] || die "$d is not owned by root"
  (( (8#$mode & 8#022) == 0 )) || die "$d is writable by others than root"
}

# The folder and every folder above it (up to the install root) belong to root and only root
# may write to them; otherwise someone else could replace what the service runs.
check_root_owned() {
  local d=$1
  while :; do
    check_dir "$d"
    [ "$d" = "${ROOT:-/}" ] && break
    [ "$d" = / ] && break
    d=$(dirname -- "$d")
  done
}

# Checks the folder, or the nearest folder above it that exists, and every folder above that.
check_dir_or_parent() {
  local d=$1
  while ! [ -e "$d" ] && ! [ -L "$d" ]; do d=$(dirname -- "$d"); done
  check_root_owned "$d"
}

# Checks every folder from the install root down to DIR, making the missing ones (MODE for DIR,
# 0755 above it) one at a time, each after its parent's check.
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
  check_dir "$d"
}

# Writes standard input to DIR/NAME with MODE: a new file in the checked folder DIR, renamed over
# whatever had that name (a link is replaced, never followed).
put_file() {
  local dir=$1 name=$2 mode=$3 tmp
  tmp=$(mktemp -p "$dir" ".$name.XXXXXX") || die "cannot write in $dir"
  if ! cat >"$tmp" || ! chmod "$mode" -- "$tmp" || ! mv -f -T -- "$tmp" "$dir/$name"; then
    rm -f -- "$tmp"
    die "cannot write $dir/$name"
  fi
}

# Opens PATH once (within the time limit) and, when what was opened is a regular file owned by
# the caller or root and is the file PATH named when it was looked at, copies at most LIMIT + 1
# bytes of it from that descriptor to standard output. Exit status: 0 copied, 3 not a regular
# file, 4 someone else's, 5 changed while being opened, 124 out of time.
copy_opened() {
  local path=$1 limit=$2 before
  [ -L "$path" ] && return 6
  # Looked at before it is opened, so that a pipe or a device named here never blocks the open;
  # one put in its place afterwards is caught by the time limit and the check of what was opened.
  [ -f "$path" ] || return 3
  before=$(stat -c '%d:%i' -- "$path") || return 1
  # shellcheck disable=SC2016
  timeout "$READ_LIMIT" bash -c '
    exec 3<"$1" || exit 1
    read -r kind uid id < <(stat -L -c "%F %u %d:%i" /dev/fd/3 | sed "s/^regular empty file/regular file/; s/^regular file/regular-file/")
    [ "$kind" = regular-file ] || exit 3
    [ "$uid" = "$2" ] || [ "$uid" = 0 ] || exit 4
    [ "$id" = "$3" ] || exit 5
    head -c "$(($4 + 1))" <&3' copy "$path" "$CALLER" "$before" "$limit"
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

# The release key as a PEM public key: the fixed DER prefix of an Ed25519 key, then its 32 bytes.
release_key_pem() {
  local bytes
  bytes=$(printf '302a300506032b6570032100%s' "$UPDATE_KEY" | sed 's/../\\x&/g')
  printf -- '-----BEGIN PUBLIC KEY-----\n'
  # shellcheck disable=SC2059 # the format is the checked hex digits as escapes
  printf "$bytes" | base64 -w 64
  printf -- '-----END PUBLIC KEY-----\n'
}

# Copies SOURCE into the private folder DIR and checks the copy's signature; prints the copy's
# path. What is installed is this copy, so what was checked is what runs.
copy_signed_source() {
  local dir=$1 tmp sig rc=0
  [[ $UPDATE_KEY =~ ^[0-9a-f]{64}$ ]] || die "this installer carries no release key"
  tmp=$(mktemp -p "$dir" .quorvantis.XXXXXX) || die "cannot write in $dir"
  sig=$(mktemp -p "$dir" .quorvantis.sig.XXXXXX) || { rm -f -- "$tmp"; die "cannot write in $dir"; }
  copy_opened "$SOURCE" "$MAX_EXE_BYTES" >"$tmp" || rc=$?
  if [ "$rc" != 0 ]; then
    rm -f -- "$tmp" "$sig"
    copy_error "$rc" "$SOURCE"
  fi
  if [ ! -e "$SOURCE.sig" ] && [ ! -L "$SOURCE.sig" ]; then
    rm -f -- "$tmp" "$sig"
    die "$SOURCE carries no signature ($SOURCE.sig is missing)"
  fi
  copy_opened "$SOURCE.sig" 64 >"$sig" || rc=$?
  if [ "$rc" != 0 ]; then
    rm -f -- "$tmp" "$sig"
    copy_error "$rc" "$SOURCE.sig"
  fi
  if (( $(stat -c %s -- "$tmp") > MAX_EXE_BYTES )); then
    rm -f -- "$tmp" "$sig"
    die "$SOURCE is larger than $MAX_EXE_BYTES bytes"
  fi
  if [ "$(stat -c %s -- "$sig")" != 64 ] ||
    ! openssl pkeyutl -verify -pubin -inkey <(release_key_pem) -rawin -in "$tmp" \
      -sigfile "$sig" >/dev/null 2>&1; then
    rm -f -- "$tmp" "$sig"
    die "$SOURCE does not carry a valid signature of this release"
  fi
  printf '%s\n' "$tmp"
}

# The token: one line of 48 lower-case hexadecimal digits, from standard input or from a small
# file of the caller's, read within the time limit.
read_token() {
  local src=$1 t='' rc=0
  if [ "$src" = - ]; then
    IFS= read -r -t "$READ_LIMIT" -n 49 t || true
  else
    t=$(copy_opened "$src" 64) || rc=$?
    [ "$rc" = 0 ] || copy_error "$rc" "the token file"
    (( ${#t} <= 64 )) || die "the token file is larger than 64 bytes"
    t=${t%%$'\n'*}
  fi
  [[ $t =~ ^[0-9a-f]{48}$ ]] || die "bad token"
  TOKEN=$t
}

if [ "${1:-}" = --policy ]; then
  [ $# -eq 3 ] || die "usage: install-helper --policy ENTRY ACTION"
  policy "$2" "$3"
  exit 0
fi

[ $# -eq 3 ] || die "usage: install-helper SOURCE ADDR -|TOKENFILE"
SOURCE=$1 ADDR=$2 TOKENFILE=$3
for v in "$SOURCE" "$ADDR" "$TOKENFILE"; do
  has_control "$v" && die "control character in an argument"
done
[[ $CALLER =~ ^[0-9]+$ ]] || die "bad caller id"
[[ $SOURCE == /* ]] || die "the executable path must be absolute"
[ "$ADDR" = "unix:$SOCKET" ] || die "bad helper address (the helper listens on unix:$SOCKET only)"
TOKEN=
read_token "$TOKENFILE"

# Everything is checked before anything is written: the installer's folder, and the executable
# in a private folder of its own.
WORK=$(mktemp -d) || die "cannot make a private folder"
trap 'rm -rf -- "$WORK"' EXIT
if [ -n "${BASH_EXECUTION_STRING:-}" ]; then
  # First installation from the archive: this text is not yet a file. It becomes the root-owned
  # installer (with its polkit action) in the one folder it may go to.
  [ "$0" = "$LOCAL_DIR/install-helper" ] || die "the installer goes to $LOCAL_DIR only"
  DIR=$LOCAL_DIR
else
  DIR=$(cd -P -- "$(dirname -- "$0")" && pwd)
  check_root_owned "$DIR"
fi
HELPER=$DIR/quorvantis

fresh=
if [ "$(cat -- "$DIR/install-kind" 2>/dev/null || true)" = deb ]; then
  # The package's executable is the helper; the package manager alone replaces it.
  [ "$SOURCE" -ef "$HELPER" ] || die "this installer serves $HELPER only"
else
  [ "$DIR" = "$LOCAL_DIR" ] || die "the installer runs from $LOCAL_DIR only"
  if ! [ "$SOURCE" -ef "$HELPER" ]; then fresh=$(copy_signed_source "$WORK"); fi
fi

for d in "$DIR" "$POLKIT_DIR" "$STATE" "$LOGDIR" "$UNIT_DIR" "$RUN_DIR"; do check_dir_or_parent "$d"; done

if [ -n "${BASH_EXECUTION_STRING:-}" ]; then
  ensure_dir "$LOCAL_DIR" 755
  printf '%s' "$BASH_EXECUTION_STRING" | put_file "$LOCAL_DIR" install-helper 755
fi
if [ "$DIR" = "$LOCAL_DIR" ]; then
  # A fresh copy at every installation (after an update too), swapped in by a rename, so the
  # running helper keeps its file until it is restarted.
  if [ -n "$fresh" ]; then put_file "$DIR" quorvantis 755 <"$fresh"; fi
  ensure_dir "$POLKIT_DIR" 755
  policy "$DIR/install-helper" "$LOCAL_ACTION" | put_file "$POLKIT_DIR" "$LOCAL_ACTION.policy" 644
fi
check_root_owned "$DIR"
if [ ! -f "$HELPER" ] || [ -L "$HELPER" ]; then die "$HELPER is not a file"; fi
read -r owner mode < <(stat -c '%u %a' -- "$HELPER")
if [ "$owner" != 0 ] || (( (8#$mode & 8#022) != 0 )); then
  die "$HELPER may be changed by others than root"
fi

ensure_dir "$STATE" 700
chmod 700 -- "$STATE"
printf '%s\n' "$TOKEN" | put_file "$STATE" helper.token 600
# Which installation made this state: removing the package deletes only its own.
printf '%s\n' "$HELPER" | put_file "$STATE" installed-by 600
# The socket's folder: root's, so that nobody else can put a socket in the helper's place. The
# helper makes it itself when it is missing (after a reboot).
ensure_dir "$RUN_DIR" 755

if [ -d "$SYSTEMD_RUN" ]; then
  ensure_dir "$UNIT_DIR" 755
  unit "$HELPER" "$ADDR" | put_file "$UNIT_DIR" "$UNIT_NAME" 644
  systemctl daemon-reload
  systemctl enable "$UNIT_NAME"
  systemctl restart "$UNIT_NAME"
  exit 0
fi

# No systemd (containers, CI): the helper runs detached in a session of its own, its log under
# the log folder and its process id beside the token, so that the next installation stops it
# (only if that id still names a helper) and frees its port first.
PIDFILE=$STATE/helper.pid
ensure_dir "$LOGDIR" 700
chmod 700 -- "$LOGDIR"
if [ -s "$PIDFILE" ]; then
  old=$(head -c 32 -- "$PIDFILE")
  if [[ $old =~ ^[0-9]+$ ]] && tr '\0' '\n' 2>/dev/null <"/proc/$old/cmdline" | grep -qx -- --helper; then
    kill "$old" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$old" 2>/dev/null || true
  fi
fi
rm -f -- "$PIDFILE"
# The new session's first process writes its own id, then becomes the helper.
# shellcheck disable=SC2016  # the inner shell expands its own $$, $1 and $@
setsid -f /bin/bash -c 'echo $$ >"$1"; shift; exec "$@"' quorvantis-helper \
  "$PIDFILE" "$HELPER" --helper --daemon --addr "$ADDR" --token-file "$STATE/helper.token" \
  </dev/null >>"$LOGDIR/helper.log" 2>&1
for _ in $(seq 50); do [ -s "$PIDFILE" ] && break; sleep 0.1; done
[ -s "$PIDFILE" ]
