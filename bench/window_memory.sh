#!/usr/bin/env bash
# What the app's window costs in memory: the GUI started under Xvfb, with the page polling its
# status every second, measured as the resident size of every one of its processes (the app
# itself and the web engine's processes it starts) once the window is up and again after a run of
# polls. Each executable given is measured in turn in the same run, so two builds compare as a
# ratio on the same machine at the same time.
#
#   bench/window_memory.sh [--seconds N] [--tray] EXE [EXE...]
#
# With --tray the run has a session bus of its own with the test tray host on it
# (tests/tray/tray_host.py), so a build with the tray indicator registers it as on a desktop with
# a tray; the time to the window and the memory then include it.
#
# For each executable it prints the time from start to the mapped window, then per stage the
# RSS of each process and their sum, the proportional set size (PSS, shared pages split between
# the processes that map them) of the sum, and what they hold together: every resident page of
# any of them counted once (bench/resident_pages.py; a sum of RSS counts a library's pages once
# per process, PSS leaves out the share of programs outside the app). A screenshot of each stage goes to
# $QV_SHOTS (default build/memory-screenshots). The control plane is a closed loopback port, so
# the page shows its unreachable-service text; nothing leaves the machine. Needs Xvfb, xdotool,
# ImageMagick's import.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=300
tray=0
if [ "${1:-}" = --seconds ]; then seconds=$2; shift 2; fi
if [ "${1:-}" = --tray ]; then tray=1; shift; fi
[ $# -ge 1 ] || { echo "usage: $0 [--seconds N] [--tray] EXE [EXE...]" >&2; exit 2; }
shots=${QV_SHOTS:-$root/build/memory-screenshots}
mkdir -p "$shots"

work=$(mktemp -d /tmp/qv-memory.XXXXXX)
app_pid=
# shellcheck source=../scripts/x_session.sh
. "$root/scripts/x_session.sh"
host_py=$root/tests/tray/tray_host.py
# shellcheck source=../scripts/tray_session.sh
. "$root/scripts/tray_session.sh"
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  stop_tray_host
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb || exit 1
if [ "$tray" = 1 ]; then
  # The host stays off the display: the screenshots show the window alone.
  start_tray_host --no-display || { echo "the tray host did not start" >&2; exit 1; }
fi

# The process and every process below it.
tree_of() {
  local pid=$1 child children
  echo "$pid"
  read -r -a children < <(cat /proc/"$pid"/task/*/children 2>/dev/null)
  for child in "${children[@]}"; do tree_of "$child"; done
}
window_up() { [ -n "$(visible_window Quorvantis)" ]; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/$3" 2>/dev/null; }

# measure LABEL: one line per process and the sums, in MiB.
measure() {
  local label=$1 pid rss pss sum_rss=0 sum_pss=0 name
  for pid in $(tree_of "$app_pid"); do
    rss=$(kib "$pid" VmRSS status); pss=$(kib "$pid" Pss smaps_rollup)
    [ -n "$rss" ] || continue
    name=$(tr '\0' ' ' <"/proc/$pid/cmdline" | awk '{print $1}'); name=${name##*/}
    printf '  %-10s %-22s RSS %6.1f MiB  PSS %6.1f MiB\n' "$label" "$name" "$(bc <<<"scale=1; $rss/1024")" "$(bc <<<"scale=1; ${pss:-0}/1024")"
    sum_rss=$((sum_rss + rss)); sum_pss=$((sum_pss + ${pss:-0}))
  done
  printf '  %-10s %-22s RSS %6.1f MiB  PSS %6.1f MiB\n' "$label" "all processes" "$(bc <<<"scale=1; $sum_rss/1024")" "$(bc <<<"scale=1; $sum_pss/1024")"
  local tree
  mapfile -t tree < <(tree_of "$app_pid")
  held=$(python3 "$root/bench/resident_pages.py" "${tree[@]}")
  printf '  %-10s %-22s %6.1f MiB\n' "$label" "held, each page once" "$(bc <<<"scale=1; $held/1024")"
  echo "$sum_rss $held" >"$work/last"
}

n=0
for exe in "$@"; do
  n=$((n + 1))
  home=$work/home$n
  mkdir -p "$home/run" && chmod 700 "$home/run"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  t0=$(date +%s%N)
  env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" QUORVANTIS_API_HOST="127.0.0.1:$port" \
    QUORVANTIS_API_PIN=127.0.0.1 "$exe" >"$work/app$n.log" 2>&1 &
  app_pid=$!
  if ! eventually 60 window_up; then
    echo "$exe: no window"; cat "$work/app$n.log"; exit 1
  fi
  t1=$(date +%s%N)
  echo "$exe"
  echo "  window mapped after $(( (t1 - t0) / 1000000 )) ms"
  sleep 8  # the page loads, asks for its start-up record and settles
  measure start
  read -r start_rss start_held <"$work/last"
  shot "$n-start"
  sleep "$seconds"
  measure "+${seconds}s"
  read -r end_rss end_held <"$work/last"
  shot "$n-after"
  echo "  growth over ${seconds} s of status polls: RSS sum $(bc <<<"scale=1; ($end_rss - $start_rss)/1024") MiB, held $(bc <<<"scale=1; ($end_held - $start_held)/1024") MiB"
  echo "$start_held $end_held" >"$work/sums$n"
  kill -TERM "$app_pid"
  eventually 10 bash -c "! kill -0 $app_pid"
  kill -9 "$app_pid" 2>/dev/null
  app_pid=
done
if [ $# -ge 2 ]; then
  read -r a0 a1 <"$work/sums1"; read -r b0 b1 <"$work/sums$n"
  echo "ratio of the last to the first (held, each page once): start $(bc <<<"scale=2; $b0/$a0"), after the polls $(bc <<<"scale=2; $b1/$a1")"
fi
echo "screenshots in $shots"
