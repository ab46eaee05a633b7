#!/usr/bin/env bash
# The shell in a real window under Xvfb, driven by real input events (xdotool): the embedded
# page and its types, the binding's conversions, rejections and concurrency, the Edit menu's
# keys in a text field, dragging, opening a URL, hide on close, a second start showing the
# hidden window, Ctrl+Q through the hooks, and the error without a display. Screenshots of each
# stage go to $QV_SHOTS.
set -uo pipefail

host=${QV_WINDOW_HOST:?}
xclose=${QV_X_CLOSE:?}
shots=${QV_SHOTS:-$PWD/screenshots}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "window check: $tool is missing; run scripts/setup" >&2; exit 77; }
done

work=$(mktemp -d /tmp/qv-window.XXXXXX)
mkdir -p "$shots" "$work/run" "$work/config" "$work/data/applications"
chmod 700 "$work/run"
host_pid=
# shellcheck source=../../scripts/x_session.sh
. "$here/../../scripts/x_session.sh"

cleanup() {
  [ -n "$host_pid" ] && kill -9 "$host_pid" 2>/dev/null
  stop_xvfb
  if [ "$failures" -ne 0 ]; then
    echo "--- host output"; cat "$work/host.out"; echo "--- host errors"; tail -n 30 "$work/host.err"
  fi
  rm -rf "$work"
}
failures=0
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
said() { grep -qxF -- "$1" "$work/host.out"; }
last_report() { sed -n "s/^report $1 //p" "$work/host.out" | tail -n 1; }
field_is() { [ "$(last_report field)" = "$1" ]; }
shown() { [ -n "$(visible_window Quorvantis)" ]; }
hidden() { [ -z "$(visible_window Quorvantis)" ]; }

# Opening a URL goes to the default handler of the scheme: here a stand-in browser that writes
# down what it was given.
cat >"$work/browser" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
SH
chmod +x "$work/browser"
printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$work/browser" >"$work/data/applications/qv-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=qv-browser.desktop\nx-scheme-handler/http=qv-browser.desktop\n' \
  >"$work/config/mimeapps.list"
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
unset DBUS_SESSION_BUS_ADDRESS WEBKIT_DISABLE_DMABUF_RENDERER

# Without a display the shell cannot start, and says so.
(unset DISPLAY; "$host" --instance nodisplay >"$work/nodisplay.out" 2>/dev/null)
status=$?
check "no display: exit status 1" test "$status" = 1
check "no display: the error names the display" grep -q "^gui: cannot open display" "$work/nodisplay.out"

start_xvfb || exit 1
"$host" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!

eventually 30 grep -q '^report results ' "$work/host.out"
shot 01-opened
results=$(last_report results)
check "the page reported its calls" test -n "$results"
check "the binding converts, rejects and runs calls at the same time" python3 - "$results" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
want = [
    {"ok": [42, True, "текст"]},
    {"ok": [7, False, ""]},
    {"rejected": "Echo: argument 1: string is not int64", "type": "string"},
    {"rejected": "Echo: argument 1: 1.5 is not int64", "type": "string"},
    {"rejected": "Echo: argument 1: 1e+300 is out of range for int64", "type": "string"},
    {"rejected": "Echo: argument 2: string is not bool", "type": "string"},
    {"rejected": "Echo: argument 3: null is not string", "type": "string"},
    {"rejected": "Echo: takes 3 arguments, got 2", "type": "string"},
    {"rejected": "сбой: проверка", "type": "string"},
    [{"ok": "released"}, {"ok": True}],
    {"ok": None},
]
for i, (got, exp) in enumerate(zip(r["calls"], want)):
    if got != exp:
        sys.exit(f"call {i}: got {got!r}, want {exp!r}")
if len(r["calls"]) != len(want):
    sys.exit("wrong number of results")
if r["css"] != "rgb(10, 15, 24)":
    sys.exit("style sheet not applied: " + r["css"])
if r["origin"] != "app://localhost/":
    sys.exit("page origin " + r["origin"])
PY
check "the start-up hook ran" said startup

wid=$(visible_window Quorvantis)
check "a window titled Quorvantis is shown" test -n "$wid"
check "420×720" test "$(window_size "$wid")" = "420 720"
check "centred on the 1280×900 screen" test "$(window_position "$wid")" = "430 90"

# The Edit menu's shortcuts in a text field: type, select all, cut, paste twice. A paste is a
# round trip through the X server's clipboard, which on a machine loaded well past its cores has
# taken longer than 10 s: these waits end as soon as the field says so.
xdotool mousemove --window "$wid" 150 160 click 1
xdotool type --delay 40 "hello"
check "typing reaches the field" eventually 30 field_is hello
xdotool key ctrl+a ctrl+x
check "select all and cut empty the field" eventually 30 field_is ""
xdotool key ctrl+v ctrl+v
check "paste twice gives the text twice" eventually 30 field_is hellohello
xdotool key ctrl+z
check "undo takes the last paste back" eventually 30 field_is hello
shot 02-edited

# A control marked data-qv-nodrag inside the drag area keeps its click.
xdotool mousemove --window "$wid" 175 67 click 1
check "a no-drag control in the drag area keeps its click" eventually 10 said "report nodrag clicked"

# Dragging the header moves the window by the pointer's way.
read -r x0 y0 <<<"$(window_position "$wid")"
xdotool mousemove --window "$wid" 40 67 mousedown 1
for _ in 1 2 3 4 5; do xdotool mousemove_relative -- 20 10; sleep 0.05; done
xdotool mouseup 1
read -r x1 y1 <<<"$(window_position "$wid")"
check "dragging the header moved the window by (100, 50): ($x0,$y0) → ($x1,$y1)" \
  test "$((x1 - x0)) $((y1 - y0))" = "100 50"
shot 03-dragged

# Opening: an https address reaches the browser; a file address never leaves the shell.
xdotool mousemove --window "$wid" 80 238 click 1
check "the https address reached the default browser" \
  eventually 10 grep -qxF "https://example.invalid/page?q=1" "$work/opened"
sleep 0.5
check "the file address did not" bash -c "! grep -q '^file:' '$work/opened'"

# The close button hides the window; the process stays; a second start shows it again.
"$xclose" "$wid"
check "closing hides the window" eventually 10 hidden
shot 04-hidden
check "the process stays after closing" kill -0 "$host_pid"
check "closing ran no quit" bash -c "! grep -q before-close '$work/host.out'"
"$host" >"$work/second.out" 2>&1
status=$?
check "a second start hands over and ends with status 0" test "$status/$(cat "$work/second.out")" = "0/handed over"
check "the hidden window is shown again" eventually 10 shown
shot 05-shown-again

# Ctrl+Q: the menu's quit item through the before-close and shut-down hooks.
wid=$(visible_window Quorvantis)
xdotool mousemove --window "$wid" 200 400 click 1
xdotool key ctrl+q
check "Ctrl+Q ends the process" eventually 10 bash -c "! kill -0 $host_pid"
wait "$host_pid"
status=$?
host_pid=
check "with status 0" test "$status" = 0
check "the quit went through the menu item, before-close and shut-down hooks, in order" \
  test "$(grep -E '^(menu quit|before-close|shutdown|ended)$' "$work/host.out" | tr '\n' ' ')" = \
  "menu quit before-close shutdown ended "
check "the socket of the single instance is gone" test ! -e "$work/run/qv-window-host.sock"

[ "$failures" -eq 0 ] || { echo "window check: $failures check(s) failed"; exit 1; }
echo "window check: all passed; screenshots in $shots"
