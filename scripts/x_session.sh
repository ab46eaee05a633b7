# shellcheck shell=bash
# `work` and `shots` are the sourcing script's.
# shellcheck disable=SC2154
# Helpers for tests that drive a real window: a private Xvfb display, screenshots, window lookup
# and bounded waits. Sourced by bash scripts; they provide `work` (a scratch folder) and call
# stop_xvfb from their clean-up.

xvfb_pid=

# start_xvfb: a display of its own (Xvfb picks a free number and tells it through -displayfd).
start_xvfb() {
  local fifo=$work/display.fifo
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$fifo" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local n
  if ! read -r -t 20 n <"$fifo"; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=:$n
}

stop_xvfb() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  return 0
}

# shot NAME: the whole screen as $shots/NAME.png.
shot() { import -window root "$shots/$1.png" 2>/dev/null || echo "screenshot $1 failed" >&2; }

# eventually SECONDS COMMAND...: retries every 0.1 s until the command succeeds.
eventually() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# visible_window TITLE: the id of the mapped window with exactly that title.
visible_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }

# window_position ID: "X Y" of the window on the screen.
window_position() {
  xdotool getwindowgeometry "$1" | sed -n 's/^ *Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p'
}
window_size() {
  xdotool getwindowgeometry "$1" | sed -n 's/^ *Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p'
}
