#!/usr/bin/env bash
# The soak run: many short TCP and UDP flows through the real helper and the REALITY/VLESS
# development server, in the demo's world of namespaces, with loss and delay on the server's link.
#
#   bench/soak.sh           2,000 TCP and 500 UDP flows over 10 minutes
#   bench/soak.sh --short   200 TCP and 50 UDP flows over 1 minute (the same checks)
#
# Each TCP flow makes one to four requests a pause apart, each uploading 1-8 KiB and downloading
# 4-32 KiB from a byte server in inet, checking every byte; each UDP flow is a socket of its own
# whose three datagrams must come back from an echo in inet (a datagram lost on the lossy link is
# sent again, up to four times). At most 32 flows are
# open at once. The link between the router and the vpn server is a pair of TUN devices joined by
# bench/soak_wire.py, which delays every packet by 20-25 ms and drops 1%, each way (this kernel
# has no netem; the wire does its job in user space).
#
# At the end it checks, and prints the figures of:
#   - the flows: failures within the bound (1% of TCP flows, 2% of UDP flows), none hung;
#   - no stuck flow and every slot back: after the helper's idle timers have run (a UDP flow ends
#     up to 135 s after its last datagram), tcp_active and udp_active are 0 and every flow the
#     engine started was closed; a flow holds its slot exactly as long as it counts as active;
#   - no flow turned away for want of a slot (tcp_rejected, udp_rejected 0);
#   - in_dropped and out_dropped 0: they count packets dropped for want of room between the TUN
#     device and the engine (a 4,096-packet queue each way, waited on for up to 300 ms, and the
#     stack's own 4,096-packet batch), which 32 modest flows cannot fill;
#   - the helper's RSS at the end within 1 MiB of its baseline. The baseline is taken once the
#     tunnel is up, one TCP and one UDP warm-up flow have run and ended (the UDP one on the
#     helper's idle timer), and then a warm-up burst as many flows at once as the run's peak has
#     run and ended too: the buffer pools, the engine's threads, the code pages of every path and
#     the pages of the stack's fixed pools as deep as the run uses them count as baseline. The
#     end figure is taken after every flow has ended and the engine's periodic memory check has
#     run. The figure after the single warm-up flows is printed too;
#   - after disconnect, the client's routes, addresses, links and resolv.conf as before connect.
# It exits 1 when a check fails, and cleans up every namespace and process on every way out. The
# whole run has a time limit (the flows' time plus 12 minutes).
#
# Environment: QV_BUILD (build folder, default build/). Needs root.
set -euo pipefail
# The run's own output, kept aside: a signal's trap may run inside a command whose output goes
# to /dev/null, and what it says must still be seen.
exec 8>&1 9>&2

world_name=soak
world_prefix=qvsk$$-
world_helper_addr=127.0.0.1:7449
world_vpn_link=wire
# shellcheck source=../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/world.sh"
load=$root/bench/soak_load.py

case "${1:-}" in
  "") seconds=600 tcp_flows=2000 udp_flows=500 ;;
  --short) seconds=60 tcp_flows=200 udp_flows=50 ;;
  *) echo "usage: $0 [--short]" >&2; exit 2 ;;
esac
concurrency=32
# The warm-up burst: the run holds about this many flows at its peak (UDP flows stay in the helper
# for their idle time, about 135 s, so the UDP part is the run's UDP rate times that).
burst_tcp=32
burst_udp=$(( udp_flows * 135 / seconds + 8 ))
[ "$burst_udp" -le 200 ] || burst_udp=200
link=(20 5 1)  # delay ms, jitter ms, loss %
tcp_fail_bound=$(( (tcp_flows + 99) / 100 ))
udp_fail_bound=$(( (udp_flows * 2 + 99) / 100 ))
tcp_port=9000
udp_port=9007
drain_limit=180   # longest wait for the last flows to end: the UDP idle time and its tick, and then some
time_limit=$((seconds + 720))

world_need_root 1
world_need_build "(make soak builds it)"
world_need_tools ip curl python3

watchdog=
load_pid=

world_on_exit() {
  exec 1>&8 2>&9
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null
}
world_init qv-soak
work=$world_work
trap 'echo "soak: stopped (time limit of ${time_limit}s, or a signal)" >&9; exit 124' TERM

# The overall time limit: the watchdog ends this script, whose trap takes everything down.
# It waits in the shell's own `read` on a FIFO that nobody writes, so killing it leaves no
# child behind.
mkfifo "$work/watchdog"
( exec 3<>"$work/watchdog" >/dev/null 2>&1; read -r -t "$time_limit" -u 3 || kill -TERM $$ ) &
watchdog=$!

# stat KEY: one figure of the engine's statistics in /status.
stats() { api GET /status | python3 -c 'import json, sys; print(json.load(sys.stdin)["stats"])'; }
stat() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$helper_pid/status"; }
# The resident size in parts (anonymous, file-backed) and the allocator's live bytes.
memory() {
  echo "$(awk '/^RssAnon:|^RssFile:/ {printf "%s %s KiB, ", $1, $2}' "/proc/$helper_pid/status")alloc_bytes $(stat "$(stats)" alloc_bytes)"
}
flows_idle() { local s; s=$(stats); [ "$(stat "$s" tcp_active)/$(stat "$s" udp_active)" = 0/0 ]; }
report() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

# flows TCP UDP SECONDS REPORT UDP-SOURCE-BASE: runs the load generator in the client namespace.
# Each UDP flow has a source port of its own, so each is a flow of its own in the helper.
flows() {
  in_ns "$ns_client" python3 "$load" run "$inet_ip" "$tcp_port" "$udp_port" "$1" "$2" "$3" \
    "$concurrency" "$4" "$5"
}

echo "soak: $tcp_flows TCP and $udp_flows UDP flows over ${seconds}s, at most $concurrency at once;" \
  "the vpn link delays ${link[0]} ms + up to ${link[1]} ms and loses ${link[2]}% each way;" \
  "time limit ${time_limit}s"

world_build
start_in "$ns_inet" load-server.log python3 -u "$load" serve "$inet_ip" "$tcp_port" "$udp_port"
wait_until 20 "the byte server" grep -q "^serving" "$work/load-server.log"
# The server's link, both ways: what the tunnel carries and the server's own outbound.
world_vpn_wire "${link[@]}"
start_vpn_server

client_snapshot >"$work/before"
start_helper
connect_record "$work/connect.json"
api POST /connect "$work/connect.json" >/dev/null || world_die "connect failed: $(cat "$work/answer")"

# The warm-up: one flow of each kind, run to its end in the helper too (the UDP flow ends on its
# idle timer), so that every path the run takes has been taken once; then a burst as many flows
# at once as the run holds at its peak (the UDP ones stay in the helper for their idle time), run
# to its end too, so that the stack's fixed pools have been used as deep as the run uses them.
# The baseline comes after both; the figure after the single flows is printed as well.
flows 1 1 0 "$work/warmup.json" 20000 || world_die "the warm-up flows did not run"
check "the warm-up flows went through the tunnel" \
  test "$(report "$work/warmup.json" tcp_ok)/$(report "$work/warmup.json" udp_ok)" = 1/1
echo "soak: warm-up flows done; waiting for the helper to end them (UDP: its idle time)"
wait_until "$drain_limit" "the warm-up flows to end" flows_idle
sleep 12
rss_one=$(rss_kib)
mem_one=$(memory)
echo "soak: RSS after one flow of each kind $rss_one KiB ($mem_one)"
flows "$burst_tcp" "$burst_udp" 5 "$work/burst.json" 20100 || world_die "the warm-up burst did not run"
echo "soak: warm-up burst of $burst_tcp TCP and $burst_udp UDP flows done; waiting for the helper to end them"
wait_until "$drain_limit" "the warm-up burst to end" flows_idle
sleep 12
rss_base=$(rss_kib)
mem_base=$(memory)
echo "soak: baseline RSS $rss_base KiB ($mem_base)"

# The run, with the helper's figures sampled every 10 s.
run_start=$SECONDS
flows "$tcp_flows" "$udp_flows" "$seconds" "$work/run.json" 20300 &
load_pid=$!
rss_peak=$rss_base tcp_peak=0 udp_peak=0 ticks=0
while kill -0 "$load_pid" 2>/dev/null; do
  sleep 1
  ticks=$((ticks + 1))
  [ $((ticks % 10)) -eq 0 ] || continue
  s=$(stats) || continue
  rss=$(rss_kib)
  tcp_active=$(stat "$s" tcp_active) udp_active=$(stat "$s" udp_active)
  [ "$rss" -gt "$rss_peak" ] && rss_peak=$rss
  [ "$tcp_active" -gt "$tcp_peak" ] && tcp_peak=$tcp_active
  [ "$udp_active" -gt "$udp_peak" ] && udp_peak=$udp_active
  if [ $((ticks % 60)) -eq 0 ]; then
    echo "soak: $((SECONDS - run_start))s: tcp started $(stat "$s" tcp_started), active $tcp_active;" \
      "udp started $(stat "$s" udp_started), active $udp_active; RSS $rss KiB"
  fi
done
load_status=0
wait "$load_pid" || load_status=$?
load_pid=

# The drain: every flow the helper holds must end by itself, within its idle time.
drain_start=$SECONDS
drained=no
until [ $((SECONDS - drain_start)) -ge "$drain_limit" ]; do
  if flows_idle; then drained=yes; break; fi
  sleep 2
done
drain_secs=$((SECONDS - drain_start))
# The engine checks its memory every 10 s; the end figure comes after one such check.
sleep 12
rss_end=$(rss_kib)
mem_end=$(memory)
s=$(stats)

echo
echo "== The flows (load generator)"
python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print("  TCP: %d ok, %d failed; UDP: %d ok, %d failed; %d hung; %.1f s" % (
    r["tcp_ok"], r["tcp_failed"], r["udp_ok"], r["udp_failed"], r["hung"], r["seconds"]))
print("  bytes: %d sent, %d received and checked; UDP datagrams sent again: %d" % (
    r["bytes_sent"], r["bytes_received"], r["udp_resends"]))
print("  slowest TCP flow %.2f s, slowest UDP flow %.2f s; starts that waited for room: %d" % (
    r["slowest_tcp_sec"], r["slowest_udp_sec"], r["waited_for_room"]))
for k, v in sorted(r["reasons"].items()):
    print("  failure %s: %d" % (k, v))
' "$work/run.json"
echo "== The helper"
python3 -c '
import json, sys
s = json.loads(sys.argv[1])
keys = ["tcp_started", "tcp_connected", "tcp_closed", "tcp_active", "tcp_errors", "tcp_rejected",
        "tcp_dial_errors", "reality_errors", "vless_header_errors", "udp_started", "udp_closed",
        "udp_active", "udp_errors", "udp_rejected", "in_dropped", "out_dropped", "in_queue",
        "out_queue", "threads"]
for i in range(0, len(keys), 6):
    print("  " + ", ".join("%s %s" % (k, s[k]) for k in keys[i:i + 6]))
' "$s"
echo "  peak active flows: TCP $tcp_peak, UDP $udp_peak (sampled every 10 s)"
echo "  drained in ${drain_secs}s after the last flow"
for end in vpn router; do
  kill -USR1 "${world_wire_pids[$([ $end = vpn ] && echo 0 || echo 1)]}" 2>/dev/null
done
sleep 0.5
echo "  the vpn link: out of vpn $(tail -n 1 "$work/wire-vpn.log"), out of the router $(tail -n 1 "$work/wire-router.log")"
echo "  RSS: baseline $rss_base KiB, peak $rss_peak KiB, end $rss_end KiB ($((rss_end - rss_base)) KiB)"
echo "    after one flow of each kind: $rss_one KiB ($((rss_end - rss_one)) KiB); $mem_one"
echo "    baseline: $mem_base"
echo "    end:      $mem_end"
echo

check "the load generator ran to its end" test "$load_status" = 0
check "no flow hung in the load generator" test "$(report "$work/run.json" hung)" = 0
check "TCP failures within $tcp_fail_bound" test "$(report "$work/run.json" tcp_failed)" -le "$tcp_fail_bound"
check "UDP failures within $udp_fail_bound" test "$(report "$work/run.json" udp_failed)" -le "$udp_fail_bound"
check "the helper saw each flow once (the warm-up's included)" \
  test "$(stat "$s" tcp_started)/$(stat "$s" udp_started)" = \
       "$((tcp_flows + 1 + burst_tcp))/$((udp_flows + 1 + burst_udp))"
check "no stuck flow: all ended within ${drain_limit}s (tcp_active and udp_active 0)" test "$drained" = yes
check "every started flow was closed (its slot given back)" \
  test "$(stat "$s" tcp_started)/$(stat "$s" udp_started)" = "$(stat "$s" tcp_closed)/$(stat "$s" udp_closed)"
check "no flow turned away for want of a slot" \
  test "$(stat "$s" tcp_rejected)/$(stat "$s" udp_rejected)" = 0/0
check "no packet dropped between the TUN device and the engine (in_dropped, out_dropped 0)" \
  test "$(stat "$s" in_dropped)/$(stat "$s" out_dropped)" = 0/0
check "the packet queues are empty" test "$(stat "$s" in_queue)/$(stat "$s" out_queue)" = 0/0
check "RSS at the end within 1 MiB of the baseline" test "$((rss_end - rss_base))" -le 1024
check "the helper logged no failed flow task" bash -c "! grep -q 'engine: .* failed' '$work/helper.log'"

api POST /disconnect >/dev/null || world_die "disconnect failed: $(cat "$work/answer")"
client_snapshot >"$work/after"
check "after disconnect the client is as before connect" cmp -s "$work/before" "$work/after"

if [ "$failures" -ne 0 ]; then
  echo "soak: $failures check(s) failed" >&2
  exit 1
fi
echo "soak: all checks passed"
