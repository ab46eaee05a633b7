# shellcheck shell=bash
# `work` and `host_py` come from the script that sources this one.
# shellcheck disable=SC2154
# A session bus of its own (a socket under $work, so it reaches into network namespaces too) and
# the test tray host on it (tray_host.py). Sourced by bash scripts that provide `work` and
# `host_py` (the host's path), call stop_tray_host from their clean-up, and run the host on
# $DISPLAY when one is set.

tray_bus=
bus_pid=
host_pid=

# start_tray_host [--no-display]: the bus, then the host (off the display when asked).
start_tray_host() {
  local display=${DISPLAY:-}
  [ "${1:-}" = --no-display ] && display=
  dbus-daemon --session --address="unix:path=$work/session-bus" --nofork --print-pid=1 \
    >"$work/bus.pid" 2>"$work/bus.err" &
  bus_pid=$!
  eventually 10 test -S "$work/session-bus" || return 1
  tray_bus="unix:path=$work/session-bus"
  export DBUS_SESSION_BUS_ADDRESS=$tray_bus
  DISPLAY=$display /usr/bin/python3 "$host_py" serve >"$work/host.out" 2>"$work/host.err" &
  host_pid=$!
  eventually 10 grep -q '^ready' "$work/host.out"
}

# The host gone, the bus kept: a desktop without a tray.
stop_tray_host_only() {
  [ -n "$host_pid" ] || return 0
  kill "$host_pid" 2>/dev/null
  wait "$host_pid" 2>/dev/null
  host_pid=
}

stop_tray_host() {
  stop_tray_host_only
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  bus_pid=
  return 0
}

# tray_ask METHOD [ARG]: the host's answer (tray_host.py's usage).
tray_ask() { /usr/bin/python3 "$host_py" "$@" 2>/dev/null; }
tray_registered() { [ -n "$(tray_ask item)" ]; }
tray_menu_has() { tray_ask menu | cut -f2 | grep -qxF -- "$1"; }
tray_icon_is() { [ "$(tray_ask icon)" = "$1" ]; }
