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
#   install-helper SOURCE ADDR TOKENFILE   install (or reinstall) and (re)start the helper:
#                                          SOURCE the executable the user runs, ADDR
#                                          "127.0.0.1:PORT", TOKENFILE a file whose first line is
#                                          the 48-digit token (read, never passed on a command line)
#   install-helper --policy ENTRY ACTION   print the polkit action for an installer at ENTRY
#
# Every value is checked before it is used and written only by printf, never into shell text.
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
UNIT_NAME=quorvantis-helper.service
LOCAL_ACTION=net.quorvantis.install-helper.local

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

# The folder and every folder above it (up to the install root) belong to root and only root
# may write to them; otherwise someone else could replace what the service runs.
check_root_owned() {
  local d=$1 owner mode
  while :; do
    read -r owner mode < <(stat -c '%u %a' -- "$d") || die "cannot inspect $d"
    [ "$owner" = 0 ] || die "$d is not owned by root"
    (( (8#$mode & 8#022) == 0 )) || die "$d is writable by others than root"
    [ "$d" = "${ROOT:-/}" ] && break
    [ "$d" = / ] && break
    d=$(dirname -- "$d")
  done
}

if [ "${1:-}" = --policy ]; then
  [ $# -eq 3 ] || die "usage: install-helper --policy ENTRY ACTION"
  policy "$2" "$3"
  exit 0
fi

[ $# -eq 3 ] || die "usage: install-helper SOURCE ADDR TOKENFILE"
SOURCE=$1 ADDR=$2 TOKENFILE=$3
for v in "$SOURCE" "$ADDR" "$TOKENFILE"; do
  has_control "$v" && die "control character in an argument"
done
[[ $SOURCE == /* ]] || die "the executable path must be absolute"
[[ $ADDR =~ ^127\.0\.0\.1:[0-9]{1,5}$ ]] || die "bad helper address"
(( 10#${ADDR#127.0.0.1:} >= 1 && 10#${ADDR#127.0.0.1:} <= 65535 )) || die "bad helper port"
TOKEN=
IFS= read -r -n 49 TOKEN <"$TOKENFILE" || true
[[ $TOKEN =~ ^[0-9a-f]{48}$ ]] || die "bad token"

if [ -n "${BASH_EXECUTION_STRING:-}" ]; then
  # First installation from the archive: this text is not yet a file. It becomes the root-owned
  # installer (with its polkit action) in the one folder it may go to.
  [ "$0" = "$LOCAL_DIR/install-helper" ] || die "the installer goes to $LOCAL_DIR only"
  mkdir -p -- "$LOCAL_DIR"
  chown root:root -- "$LOCAL_DIR"
  chmod 755 -- "$LOCAL_DIR"
  printf '%s' "$BASH_EXECUTION_STRING" >"$LOCAL_DIR/.install-helper.new"
  chown root:root -- "$LOCAL_DIR/.install-helper.new"
  chmod 755 -- "$LOCAL_DIR/.install-helper.new"
  mv -f -- "$LOCAL_DIR/.install-helper.new" "$LOCAL_DIR/install-helper"
fi
DIR=$(cd -P -- "$(dirname -- "$0")" && pwd)
check_root_owned "$DIR"
HELPER=$DIR/quorvantis

if [ "$(cat -- "$DIR/install-kind" 2>/dev/null || true)" = deb ]; then
  # The package's executable is the helper; the package manager alone replaces it.
  [ "$SOURCE" -ef "$HELPER" ] || die "this installer serves $HELPER only"
else
  [ "$DIR" = "$LOCAL_DIR" ] || die "the installer runs from $LOCAL_DIR only"
  [ -f "$SOURCE" ] || die "$SOURCE is not a file"
  # A fresh copy at every installation (after an update too), swapped in by a rename, so the
  # running helper keeps its file until it is restarted.
  if ! [ "$SOURCE" -ef "$HELPER" ]; then
    install -o root -g root -m 0755 -- "$SOURCE" "$DIR/.quorvantis.new"
    mv -f -- "$DIR/.quorvantis.new" "$HELPER"
  fi
  mkdir -p -- "$POLKIT_DIR"
  policy "$DIR/install-helper" "$LOCAL_ACTION" >"$POLKIT_DIR/.$LOCAL_ACTION.policy.new"
  mv -f -- "$POLKIT_DIR/.$LOCAL_ACTION.policy.new" "$POLKIT_DIR/$LOCAL_ACTION.policy"
fi
check_root_owned "$HELPER"

(
  umask 077
  mkdir -p -- "$STATE"
  chown root:root -- "$STATE"
  chmod 700 -- "$STATE"
  rm -f -- "$STATE/helper.token"
  printf '%s\n' "$TOKEN" >"$STATE/helper.token"
)

if [ -d "$SYSTEMD_RUN" ]; then
  mkdir -p -- "$UNIT_DIR"
  unit "$HELPER" "$ADDR" >"$UNIT_DIR/.$UNIT_NAME.new"
  chmod 644 -- "$UNIT_DIR/.$UNIT_NAME.new"
  mv -f -- "$UNIT_DIR/.$UNIT_NAME.new" "$UNIT_DIR/$UNIT_NAME"
  systemctl daemon-reload
  systemctl enable "$UNIT_NAME"
  systemctl restart "$UNIT_NAME"
  exit 0
fi

# No systemd (containers, CI): the helper runs detached in a session of its own, its log under
# the log folder and its process id beside the token, so that the next installation stops it
# (only if that id still names a helper) and frees its port first.
PIDFILE=$STATE/helper.pid
mkdir -p -- "$LOGDIR"
chmod 700 -- "$LOGDIR"
if [ -s "$PIDFILE" ]; then
  old=$(cat -- "$PIDFILE")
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
