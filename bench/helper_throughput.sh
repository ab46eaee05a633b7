#!/usr/bin/env bash
# The whole path through the real helper against direct, in the same run: iperf3 for 5 s from the
# client through the tunnel, and from the vpn namespace straight to inet through the same router
# (the reference), 1 and 8 flows, both directions, with receive steering on the links; the
# helper's CPU time per GB moved, and its resident memory before the first connect, connected and
# idle, at its peak during the runs, with 240 TCP flows held open through the tunnel, once they
# have closed, and after the disconnect.
#
#   client ── router ── vpn (REALITY/VLESS server; the direct runs start here)
#                   └── inet (iperf3 server, web server for the held flows, DNS)
#
# Environment: QV_BUILD (build folder, default build/). Needs root. Every namespace and process
# goes on every way out. Exits 1 when a run through the tunnel moved nothing.
set -euo pipefail

world_name=throughput
world_prefix=qvtp$$-
world_helper_addr=127.0.0.1:7452
# shellcheck source=../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/world.sh"

world_need_root 1
world_need_build "(make bench builds it)"
world_need_tools ip curl dnsmasq iperf3 python3
world_init qv-throughput
work=$world_work

helper_rss() { awk '/^VmRSS:/ {print $2}' "/proc/$helper_pid/status" 2>/dev/null || echo 0; }
# The helper's resident memory by kind of mapping (heap, other anonymous, executable, libraries).
rss_map() { python3 "$root/scripts/lib/rss_map.py" "$helper_pid" "$@" 2>&1 || true; }
# CPU time of the helper, all its threads, user and system, in clock ticks (/proc/PID/stat).
helper_ticks() { awk '{print $14 + $15}' "/proc/$helper_pid/stat" 2>/dev/null || echo 0; }
# One figure of the engine's statistics text, from the helper's status answer.
engine_stat() {
  api GET /status | python3 -c 'import json, sys; print(json.loads(json.load(sys.stdin)["stats"]).get(sys.argv[1]))' "$1" \
    2>/dev/null || echo "?"
}

# iperf_mbits NS [IPERF-OPTION...]: received Mbit/s of one 5 s run from NS, 0 when it failed; the
# run's JSON stays in $work/iperf.json.
iperf_mbits() {
  local ns=$1; shift
  in_ns "$ns" timeout 60 iperf3 -c "$inet_ip" -p 5201 -t 5 -J "$@" >"$work/iperf.json" 2>&1 || true
  python3 -c 'import json, sys
try: print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print(0)' "$work/iperf.json"
}
# Why the last run moved nothing: iperf3's own error, or the start of what it printed.
iperf_failure() {
  python3 -c 'import json, sys
text = open(sys.argv[1], errors="replace").read()
try: print(json.loads(text).get("error") or "no error reported")
except Exception: print(" ".join(text.split())[:200] or "no output")' "$work/iperf.json"
}
# Bytes the last run moved, 0 when it failed.
iperf_bytes() {
  python3 -c 'import json, sys
try: print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"]))
except Exception: print(0)' "$work/iperf.json"
}
# seconds_per_gb TICKS BYTES: helper CPU seconds per GB moved.
seconds_per_gb() {
  python3 -c 'import sys; t, hz, b = map(int, sys.argv[1:]); print(f"{t / hz / (b / 1e9):.2f}" if b else "n/a")' \
    "$1" "$hz" "$2"
}

world_build
# Receive steering on every link of the world: a veth hands a packet to its peer's receive path
# on the sending CPU, so without it each sender (the helper, the server peer, iperf3) also pays
# for the receiver's TCP work, and a single flow is held to what one core can do for both ends;
# with it the receive work runs on other cores, as behind a real network card.
# The mask of all CPUs, in the kernel's comma-separated groups of 32.
rps_mask=$(python3 -c 'import os; m = format((1 << os.cpu_count()) - 1, "x")
m = m.zfill(-(-len(m) // 8) * 8); print(",".join(m[i:i + 8] for i in range(0, len(m), 8)))')
for ns in "$ns_client" "$ns_router" "$ns_vpn" "$ns_inet"; do
  # shellcheck disable=SC2016  # $1 and $q are the inner shell's
  in_ns "$ns" sh -c 'for q in /sys/class/net/*/queues/rx-*/rps_cpus; do echo "$1" >"$q"; done' sh "$rps_mask" \
    2>/dev/null || echo "receive steering could not be set in $ns; the figures include each receiver's work"
done
start_web "$inet_ip"
start_dns "$ns_inet" "$inet_ip" dns.log
start_in "$ns_inet" iperf.log iperf3 -s -B "$inet_ip" -p 5201
wait_until 20 "the iperf3 server" in_ns "$ns_inet" bash -c "exec 3<>/dev/tcp/$inet_ip/5201"
start_vpn_server
start_helper
echo "helper RSS before the first connect: $(helper_rss) KiB; by mapping: $(rss_map)"
connect_record "$work/connect.json"
api POST /connect "$work/connect.json" >/dev/null || world_die "connect failed: $(cat "$work/answer")"

echo "iperf3 -t 5 through the helper against direct, in the same run"
echo "(direct: from the vpn namespace, which reaches inet through the same router)"
hz=$(getconf CLK_TCK)
cpu_ticks=0
cpu_bytes=0
failed=0
rss_idle=$(helper_rss)
rss_idle_map=$(rss_map)
rss_peak=$rss_idle
for run in "1 flow up:" "1 flow down:-R" "8 flows up:-P 8" "8 flows down:-P 8 -R"; do
  label=${run%%:*}
  read -r -a extra <<<"${run#*:}"
  direct=$(iperf_mbits "$ns_vpn" "${extra[@]}")
  [ "$direct" -gt 0 ] || echo "  $label direct failed: $(iperf_failure)"
  (while sleep 0.5; do helper_rss; done) >"$work/rss.samples" &
  sampler=$!
  ticks_before=$(helper_ticks)
  tunnel=$(iperf_mbits "$ns_client" "${extra[@]}")
  ticks=$(( $(helper_ticks) - ticks_before ))
  bytes=$(iperf_bytes)
  cpu_ticks=$(( cpu_ticks + ticks ))
  cpu_bytes=$(( cpu_bytes + bytes ))
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(sort -n "$work/rss.samples" | tail -n 1)
  [ -n "$peak" ] && [ "$peak" -gt "$rss_peak" ] && rss_peak=$peak
  if [ "$tunnel" -eq 0 ]; then
    failed=$((failed + 1))
    echo "  $label through the helper failed: $(iperf_failure)"
  fi
  ratio=$(python3 -c 'import sys; d, t = int(sys.argv[1]), int(sys.argv[2]); print(f"{t / d:.2f}" if d else "n/a")' \
    "$direct" "$tunnel")
  echo "  $label: direct $direct Mbit/s, through the helper $tunnel Mbit/s, ratio $ratio, helper CPU $(seconds_per_gb "$ticks" "$bytes") s/GB"
done
echo "  helper CPU over all four runs: $(seconds_per_gb "$cpu_ticks" "$cpu_bytes") s per GB moved ($cpu_ticks ticks at $hz/s, $cpu_bytes bytes)"
echo "  helper RSS: connected and idle $rss_idle KiB, peak during the runs $rss_peak KiB"
echo "  helper RSS by mapping, connected and idle: $rss_idle_map"

# 240 TCP flows held open through the tunnel to the web server, nothing sent on them.
in_ns "$ns_client" python3 -c '
import socket, sys, time
held = []
for _ in range(240):
    s = socket.create_connection((sys.argv[1], 80), timeout=10)
    held.append(s)
print("held", len(held), flush=True)
time.sleep(float(sys.argv[2]))
' "$inet_ip" 8 >"$work/held.log" 2>&1 &
holder=$!
wait_until 60 "the held flows" grep -q "^held" "$work/held.log"
sleep 3  # the engine settles what the burst of set-ups allocated
echo "  helper RSS with $(sed -n 's/^held //p' "$work/held.log") held flows: $(helper_rss) KiB"
echo "  helper RSS by mapping with the held flows: $(rss_map --libs)"
echo "  engine with the held flows: alloc_bytes $(engine_stat alloc_bytes), returns of free memory so far (num_gc) $(engine_stat num_gc)"
wait "$holder" 2>/dev/null || true
held_flows_closed() { [ "$(engine_stat tcp_active)" = 0 ]; }
wait_until 30 "the held flows to close" held_flows_closed
sleep 2  # the engine hands memory back a moment after the last flow ends
echo "  helper RSS 2 s after the held flows closed: $(helper_rss) KiB"

api POST /disconnect >/dev/null || world_die "disconnect failed: $(cat "$work/answer")"
echo "  helper RSS after disconnect: $(helper_rss) KiB"
if [ "$failed" -ne 0 ]; then
  echo "throughput: $failed run(s) through the tunnel moved nothing" >&2
  exit 1
fi
