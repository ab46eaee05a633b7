#!/usr/bin/env bash
# The product's page in the shell's webview (WebKit) rather than in Chromium: a probe script in
# front of the page checks the start language from the user's locale, texts and region names, a
# dialog, the language switch and its storage across a reload, and a failed update's colour; then
# real keys (xdotool) walk the page: Tab order, Enter on the power button, the settings dialog by
# keyboard with its switch and Escape, and text typed into the support dialog and sent.
set -uo pipefail

host=${QV_WINDOW_HOST:?}
shots=${QV_SHOTS:-$PWD/screenshots}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "page check: $tool is missing; run scripts/setup" >&2; exit 77; }
done

work=$(mktemp -d /tmp/qv-page.XXXXXX)
mkdir -p "$shots" "$work/run"
chmod 700 "$work/run"
host_pid=
failures=0
# shellcheck source=../../scripts/x_session.sh
. "$here/../../scripts/x_session.sh"

cleanup() {
  [ -n "$host_pid" ] && kill -9 "$host_pid" 2>/dev/null
  stop_xvfb
  if [ "$failures" -ne 0 ]; then echo "--- host output"; cat "$work/host.out"; fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
said() { grep -qxF -- "$1" "$work/host.out"; }
focus_on() { [[ "$(sed -n 's/^report focus //p' "$work/host.out" | tail -n 1)" == *"$1"* ]]; }
focus_count() { grep -c '^report focus ' "$work/host.out"; }
moved_from() { [ "$(focus_count)" -gt "$1" ]; }
# tab_to WANT [KEY]: presses KEY (Tab) until the focus is on an element whose classes contain
# WANT; at most 12 presses, each waiting for the page to report where the focus went.
tab_to() {
  local want=$1 key=${2:-Tab} n
  for _ in $(seq 12); do
    n=$(focus_count)
    xdotool key "$key"
    eventually 3 moved_from "$n" || continue  # the focus may pass through the window's own widgets
    focus_on "$want" && return 0
  done
  return 1
}

export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config HOME=$work
export LANG=ru_RU.UTF-8 LANGUAGE='' LC_ALL='' LC_MESSAGES=''
unset DBUS_SESSION_BUS_ADDRESS

start_xvfb || exit 1
"$host" --page app --instance qv-page-check >"$work/host.out" 2>"$work/host.err" &
host_pid=$!

eventually 40 grep -q '^report probe \(ready for keys\|FAIL\)' "$work/host.out"
shot page-01-probed
for name in "starts in Russian from the browser language" "region names from the webview" \
  "settings dialog, language switch, stored language" "a failed update in the error colour" \
  "the stored language survives a reload"; do
  check "in WebKit: $name" said "report probe ok $name"
done

wid=$(visible_window Quorvantis)
# The window takes the keyboard; nothing in the page is pressed or focused yet.
xdotool windowfocus --sync "$wid"
check "Tab reaches the settings button" tab_to settings-btn
n=$(focus_count)
xdotool key Tab
check "the next Tab the power button" eventually 3 bash -c "[ \$(grep -c '^report focus ' '$work/host.out') -gt $n ] && sed -n 's/^report focus //p' '$work/host.out' | tail -n 1 | grep -q power"
xdotool key Return
check "Enter on the power button connects to the default server" eventually 10 said "call Connect 1"
check "Shift+Tab goes back to the settings button" tab_to settings-btn shift+Tab
xdotool key Return
check "Enter opens the settings dialog, which takes the focus" eventually 10 focus_on sheet-settings
check "Tab reaches the ad-blocking switch" tab_to toggle
xdotool key space
check "Space switches ad blocking on" eventually 10 said "call SetAdBlock true"
shot page-02-settings-by-keys
xdotool key Escape
check "Escape closes the dialog and gives the focus back" eventually 10 focus_on settings-btn
xdotool key Return
eventually 10 focus_on sheet-settings
check "Tab reaches the support button" tab_to open-support
xdotool key Return
check "Enter opens the support dialog" eventually 10 focus_on sheet-support
check "Tab reaches the text field" tab_to support-input
xdotool type --delay 30 "Hello from WebKit keys"
check "Tab reaches the send button" tab_to send
shot page-03-support-typed
xdotool key Return
check "the typed text is sent" eventually 10 said "call SubmitSupport Hello from WebKit keys"

[ "$failures" -eq 0 ] || { echo "page check: $failures check(s) failed"; exit 1; }
echo "page check: all passed; screenshots in $shots"
