#!/usr/bin/env bash
# The tray indicator of the real application under Xvfb, with a session bus of its own and our
# test tray host (tray_host.py: a StatusNotifierWatcher and a notification service): --hidden
# starts with no window and the indicator registered, its menu (over dbusmenu) in the page's two
# languages, "Show window", the close button hiding the window again, "Quit" ending the app; and
# without a tray host on the bus, --hidden shows the window anyway. No helper is involved (the
# world test in scripts/demo_gui.sh drives the tray against a real one). Screenshots go to
# $QV_SHOTS.
set -uo pipefail

qv=${QV_BINARY:?}
xclose=${QV_X_CLOSE:?}
shots=${QV_SHOTS:-$PWD/screenshots}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
host_py=$here/tray_host.py
for tool in Xvfb xdotool import dbus-daemon /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "tray check: $tool is missing; run scripts/setup" >&2; exit 77; }
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || { echo "tray check: python3-dbus or python3-gi is missing; run scripts/setup" >&2; exit 77; }

work=$(mktemp -d /tmp/qv-tray.XXXXXX)
mkdir -p "$shots" "$work/run"
chmod 700 "$work/run"
app_pid=''
failures=0
# shellcheck source=../../scripts/x_session.sh
. "$here/../../scripts/x_session.sh"
# shellcheck source=../../scripts/tray_session.sh
. "$here/../../scripts/tray_session.sh"

cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  stop_tray_host
  stop_xvfb
  if [ "$failures" -ne 0 ]; then
    for f in "$work"/app*.out "$work/host.err"; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
shown() { [ -n "$(visible_window Quorvantis)" ]; }
hidden() { ! shown; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
tray_unregistered() { ! tray_registered; }

# start_app LOG LANG ARGS...: the application with a home of its own; the control plane is a
# closed loopback port, so nothing leaves the machine.
start_app() {
  local log=$1 lang=$2; shift 2
  env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/config" \
    XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    LANG="$lang" LANGUAGE= LC_ALL= QUORVANTIS_STATE_DIR="$work/state" \
    QUORVANTIS_API_HOST="127.0.0.1:9" QUORVANTIS_API_PIN="127.0.0.1|127.0.0.1" \
    "$qv" "$@" >"$work/$log" 2>&1 &
  app_pid=$!
}

start_xvfb || exit 1
start_tray_host || { echo "the tray host did not start" >&2; exit 1; }

# --hidden in English: the indicator, no window.
start_app app-en.out en_US.UTF-8 --hidden
check "--hidden: the indicator registers with the tray host" eventually 30 tray_registered
# The page loads in the hidden window and says its language; the menu is in it by then.
check "the menu says the state, in English" eventually 20 tray_menu_has "Not protected"
check "--hidden: no window" hidden
check "the icon: disconnected" test "$(tray_ask icon)" = quorvantis-disconnected
menu=$(tray_ask menu | cut -f2,3 | tr '\t\n' ',;')
check "the menu: state (not clickable), Connect, Show window, Quit ($menu)" \
  test "$menu" = "Not protected,disabled;Connect,enabled;Show window,enabled;Quit Quorvantis,enabled;"
tray_ask popup open >/dev/null && sleep 0.5
shot tray-menu-disconnected-en
tray_ask popup close >/dev/null

tray_ask click "Show window" >/dev/null
check "Show window shows it" eventually 10 shown
sleep 1
shot tray-window-shown
"$xclose" "$(visible_window Quorvantis)"
check "the close button hides it again; the indicator stays" eventually 10 hidden
check "and the app keeps running" kill -0 "$app_pid"
tray_ask click "Quit Quorvantis" >/dev/null
check "Quit ends the app" eventually 10 ended
check "and its indicator goes with it" eventually 10 tray_unregistered
app_pid=

# In Russian.
start_app app-ru.out ru_RU.UTF-8 --hidden
check "in Russian: the menu says the state" eventually 30 tray_menu_has "Не защищено"
menu=$(tray_ask menu | cut -f2 | tr '\n' ';')
check "in Russian: the whole menu ($menu)" test "$menu" = "Не защищено;Подключиться;Показать окно;Выйти из Quorvantis;"
tray_ask popup open >/dev/null && sleep 0.5
shot tray-menu-disconnected-ru
tray_ask popup close >/dev/null
tray_ask click "Выйти из Quorvantis" >/dev/null
check "Quit ends the app (Russian)" eventually 10 ended
app_pid=

# No tray host: the window is the way to the app, hidden start or not.
stop_tray_host_only
start_app app-nohost.out en_US.UTF-8 --hidden
check "without a tray host --hidden shows the window" eventually 30 shown
sleep 1
shot tray-no-host-window
kill "$app_pid" 2>/dev/null
check "and the app ends on SIGTERM" eventually 10 ended
app_pid=

[ "$failures" -eq 0 ] && echo "tray check: all passed" || echo "tray check: $failures failed"
[ "$failures" -eq 0 ]
