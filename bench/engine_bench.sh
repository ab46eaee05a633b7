#!/usr/bin/env bash
# The packet engine against the kernel's own TCP, measured in one run on the same veth.
#
#   app ns:    iperf3/clients -> TUN (routes 10.93.0.0/24 into it)
#   engine ns: engine_bench (engine + pumps; dials from here); veth to peer and to server
#   peer ns:   iperf3 -s, a first-byte/echo server, dnsmasq          (10.93.0.2)
#   server ns: quorvantis-devservice reality (REALITY + VLESS)         (10.95.0.2)
#
# "direct" runs the same client in the engine namespace straight over the veth. Every figure
# through the engine is printed with its ratio to the direct one measured just before it.
# Needs root. Touches nothing outside the namespaces it makes; removes them on every exit.
#
# Usage: bench/engine_bench.sh BUILD_DIR
#   env: SECS=5 per iperf3 run; PLAIN=1 engine only (plain dialer); FULL=1 full path;
#        THROUGHPUT=1 the throughput and latency runs; MEM=1 the memory runs (240 held flows);
#        BYPASS=1 the full path's session with the peer's network bypassed (direct flows)
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/bench/engine_bench
DEV=$BUILD/quorvantis-devservice
SECS=${SECS:-5}
PLAIN=${PLAIN:-1}
FULL=${FULL:-1}
THROUGHPUT=${THROUGHPUT:-1}
MEM=${MEM:-1}
BYPASS=${BYPASS:-1}
MTU=1500
[[ $(id -u) == 0 ]] || { echo "engine_bench: needs root" >&2; exit 1; }
[[ -x $BIN ]] || { echo "engine_bench: $BIN not built" >&2; exit 1; }

TAG=$(( $$ % 100000 ))
A=qvbA$TAG; E=qvbE$TAG; P=qvbP$TAG; S=qvbS$TAG
WORK=$(mktemp -d /tmp/qv-engine-bench.XXXXXX)
PIDS=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$A" "$E" "$P" "$S"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null; done
  for ns in "$A" "$E" "$P" "$S"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# ---- namespaces ----
for ns in "$A" "$E" "$P" "$S"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add qvbe$TAG netns $E type veth peer name qvbp$TAG netns $P
ip link add qvbs$TAG netns $E type veth peer name qvbr$TAG netns $S
ip -n $E addr add 10.93.0.1/24 dev qvbe$TAG; ip -n $E link set qvbe$TAG mtu $MTU up
ip -n $P addr add 10.93.0.2/24 dev qvbp$TAG; ip -n $P link set qvbp$TAG mtu $MTU up
ip -n $E addr add 10.95.0.1/24 dev qvbs$TAG; ip -n $E link set qvbs$TAG mtu $MTU up
ip -n $S addr add 10.95.0.2/24 dev qvbr$TAG; ip -n $S link set qvbr$TAG mtu $MTU up
ip -n $S route add default via 10.95.0.1
ip -n $P route add 10.95.0.0/24 via 10.93.0.1
in_ns $E sysctl -q -w net.ipv4.ip_forward=1

# ---- peers ----
ip netns exec $P iperf3 -s -B 10.93.0.2 >"$WORK/iperf3-s.log" 2>&1 & PIDS+=($!)
ip netns exec $P "$BIN" serve 10.93.0.2 7000 >"$WORK/serve.log" 2>&1 & PIDS+=($!)
if command -v dnsmasq >/dev/null; then
  ip netns exec $P dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.93.0.2 --bind-interfaces \
    --address=/bench.test/10.93.0.9 --cache-size=0 >"$WORK/dnsmasq.log" 2>&1 & PIDS+=($!)
fi
sleep 0.5

ENGINE_PID=
start_engine() {  # [HOST PORT UUID PUBKEY SHORTID SNI]
  rm -f "$WORK/engine.out" "$WORK/stats.json"
  # Straight through ip (no shell function), so $! is the engine's own process: ip execs it.
  ip netns exec $E "$BIN" engine $A qvb $MTU "$WORK/stats.json" "$@" >"$WORK/engine.out" 2>"$WORK/engine.err" &
  ENGINE_PID=$!; PIDS+=("$ENGINE_PID")
  for _ in $(seq 100); do grep -q ready "$WORK/engine.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$WORK/engine.out" || { echo "engine did not start: $(cat "$WORK/engine.err")" >&2; exit 1; }
  local ifn; ifn=$(awk '/ready/{print $2}' "$WORK/engine.out")
  ip -n $A link set "$ifn" up
  ip -n $A addr add 10.96.0.1/32 dev "$ifn"
  ip -n $A route add 10.93.0.0/24 dev "$ifn"
  sleep 0.3
}
stop_engine() {
  kill "$ENGINE_PID"; wait "$ENGINE_PID" || true
  ENGINE_PID=
}

stat_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/stats.json" "$1"; }
rss_kib() { awk '/VmRSS/{print $2}' /proc/"$ENGINE_PID"/status; }
# Resident KiB by kind of mapping: the brk heap, other anonymous memory (arenas, mmapped blocks,
# thread stacks), the program's own data and .bss, and shared libraries.
rss_map() {
  awk -v exe="$(readlink /proc/"$ENGINE_PID"/exe)" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      path = $6
      # The .bss beyond the file is an unnamed mapping right after the program itself.
      if (path == "" && prev == exe) kind = "exe"
      else kind = (path == "[heap]") ? "heap" : (path == "" || path ~ /^\[/) ? "anon" : (path == exe) ? "exe" : "libs"
      prev = path; next
    }
    /^Rss:/ { r[kind] += $2 }
    END { printf "heap %d anon %d exe %d libs %d", r["heap"], r["anon"], r["exe"], r["libs"] }' /proc/"$ENGINE_PID"/smaps
}

# iperf3 from a namespace; prints Mbit/s received.
iperf() {
  local ns=$1; shift
  in_ns "$ns" iperf3 -c 10.93.0.2 -t "$SECS" -J "$@" >"$WORK/iperf.json" 2>&1 || true
  python3 - "$WORK/iperf.json" <<'PY'
import json, sys
try:
    j = json.load(open(sys.argv[1]))
    print("%.0f" % (j["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception:
    print("0")
PY
}
ratio() { python3 -c 'import sys; d=float(sys.argv[2]); print("%.2f" % (float(sys.argv[1])/d if d else 0))' "$1" "$2"; }
# Bytes the last iperf3 run moved.
iperf_bytes() { python3 -c 'import json,sys
try: print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"]))
except Exception: print(0)' "$WORK/iperf.json"; }
# CPU time of the engine process, all threads, user and system, in clock ticks.
engine_ticks() { awk '{print $14 + $15}' /proc/"$ENGINE_PID"/stat; }
HZ=$(getconf CLK_TCK)
per_gb() { python3 -c 'import sys; t,hz,b=map(int,sys.argv[1:]); print("%.2f" % (t/hz/(b/1e9)) if b else "n/a")' "$1" "$HZ" "$2"; }

throughput_set() {  # LABEL
  local label=$1
  for scen in "1 flow up|-P 1" "1 flow down|-P 1 -R" "8 flows up|-P 8" "8 flows down|-P 8 -R"; do
    local name=${scen%%|*} args
    read -r -a args <<<"${scen#*|}"
    local d; d=$(iperf "$E" "${args[@]}")
    local c0; c0=$(engine_ticks)
    local t; t=$(iperf "$A" "${args[@]}")
    local cpu; cpu=$(per_gb $(( $(engine_ticks) - c0 )) "$(iperf_bytes)")
    printf '%-12s %-14s direct %6s Mbit/s   engine %6s Mbit/s   ratio %s   engine CPU %s s/GB\n' \
      "$label" "$name" "$d" "$t" "$(ratio "$t" "$d")" "$cpu"
  done
  # For scale: the veth carries 64 KiB GSO segments, the TUN one MTU-sized packet at a time.
  # The same single flow directly with one segment per packet on the veth:
  ip -n $E link set qvbe$TAG gso_max_segs 1 && ip -n $P link set qvbp$TAG gso_max_segs 1
  printf '%-12s %-14s direct, one segment per packet (no GSO) %6s Mbit/s\n' "$label" "1 flow up" "$(iperf $E -P 1)"
  ip -n $E link set qvbe$TAG gso_max_segs 65535 && ip -n $P link set qvbp$TAG gso_max_segs 65535
  sleep 0.5
  echo "$label steady state: in_dropped=$(stat_of in_dropped) out_dropped=$(stat_of out_dropped) tcp_errors=$(stat_of tcp_errors)"
}

latency_set() {  # LABEL
  local label=$1 d t
  d=$(in_ns $E "$BIN" ttfb 10.93.0.2 7000 300)
  t=$(in_ns $A "$BIN" ttfb 10.93.0.2 7000 300)
  echo "$label new-flow time to first byte: direct [$d]  engine [$t]"
}

echo "== engine_bench: MTU $MTU, iperf3 -t $SECS; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- engine only ----
if [[ $PLAIN == 1 && $THROUGHPUT == 1 ]]; then
start_engine
sleep 1
echo "engine-only idle RSS: $(rss_kib) KiB"
throughput_set engine-only
latency_set engine-only

if [[ -f $WORK/dnsmasq.log ]]; then
  echo "engine-only DNS from the cache: $(in_ns $A "$BIN" dnsrate 10.93.0.2 www.bench.test 3)" \
       "dns_errors=$(stat_of dns_errors)"
fi

stop_engine
fi

# ---- memory: a fresh engine, idle -> 240 active flows -> after they close ----
memory_set() {  # LABEL [engine arguments]
local label=$1; shift
start_engine "$@"
sleep 1
local IDLE IDLE_MAP IDLE_HEAP WARM WARM_MAP PEAK PEAK_MAP ACTIVE PEAK_HEAP AFTER TRIMMED TRIMMED_MAP TRIMMED_HEAP HOLD
IDLE=$(rss_kib); IDLE_MAP=$(rss_map); IDLE_HEAP=$(stat_of alloc_bytes)
# Idle again after one flow has come and gone (and a periodic check has passed): the code and the
# one-time state that a first flow brings in (for the full path the TLS and crypto code) are then
# resident, so what the 240 flows leave behind shows apart from them.
ip netns exec $A "$BIN" hold 10.93.0.2 7000 1 8 "$WORK/held" >/dev/null 2>&1 || true
sleep 11
WARM=$(rss_kib); WARM_MAP=$(rss_map)
rm -f "$WORK/held"
ip netns exec $A "$BIN" hold 10.93.0.2 7000 240 8 "$WORK/held" >"$WORK/hold.out" 2>&1 & HOLD=$!
for _ in $(seq 200); do [[ -s $WORK/held ]] && break; sleep 0.1; done
sleep 3
PEAK=$(rss_kib); PEAK_MAP=$(rss_map); ACTIVE=$(stat_of tcp_active); PEAK_HEAP=$(stat_of alloc_bytes)
wait $HOLD || true
sleep 2
AFTER=$(rss_kib)
# The engine also returns freed memory on its periodic check (every 10 s): look again after one.
sleep 11
TRIMMED=$(rss_kib); TRIMMED_MAP=$(rss_map); TRIMMED_HEAP=$(stat_of alloc_bytes)
mib() { awk -v k="$1" 'BEGIN{printf "%.1f MiB", k/1024}'; }
echo "$label RSS (fresh engine): idle $(mib "$IDLE"); with ${ACTIVE} active flows $(mib "$PEAK");" \
     "2 s after they close $(mib "$AFTER") (vs idle $(( AFTER - IDLE )) KiB); 13 s after $(mib "$TRIMMED")" \
     "(vs idle $(( TRIMMED - IDLE )) KiB, vs idle after one flow $(( TRIMMED - WARM )) KiB)  [$(cat "$WORK/hold.out")]"
echo "$label heap in use (alloc_bytes): idle $(mib $(( IDLE_HEAP / 1024 ))); with the flows $(mib $(( PEAK_HEAP / 1024 ))); after $(mib $(( TRIMMED_HEAP / 1024 )))"
echo "$label resident KiB by mapping: idle [$IDLE_MAP]; idle after one flow [$WARM_MAP]; with the flows [$PEAK_MAP]; after [$TRIMMED_MAP]"
echo "$label stats after: $(cat "$WORK/stats.json")"
stop_engine
}
if [[ $PLAIN == 1 && $MEM == 1 ]]; then memory_set engine-only; fi

# ---- full path: REALITY + VLESS to the development server ----
if [[ $FULL == 1 && -x $DEV ]]; then
  KEYS=$("$DEV" keygen)
  PRIV=$(awk '/private_key/{print $2}' <<<"$KEYS"); PUB=$(awk '/public_key/{print $2}' <<<"$KEYS")
  UUID=0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0
  ip netns exec $S "$DEV" reality --listen 10.95.0.2:443 --private-key "$PRIV" --short-ids 0a1b \
    --dest 10.95.0.2:9 --uuid $UUID >"$WORK/devservice.log" 2>&1 & PIDS+=($!)
  for _ in $(seq 100); do grep -q listening "$WORK/devservice.log" && break; sleep 0.1; done
  FULL_ARGS=(10.95.0.2 443 "$UUID" "$PUB" 0a1b bench.example)
  if [[ $THROUGHPUT == 1 ]]; then
    start_engine "${FULL_ARGS[@]}"
    echo "full-path idle RSS: $(rss_kib) KiB"
    throughput_set full-path
    latency_set full-path
    echo "full-path stats: $(cat "$WORK/stats.json")"
    stop_engine
  fi
  if [[ $MEM == 1 ]]; then memory_set full-path "${FULL_ARGS[@]}"; fi
  # The same session with the peer's network bypassed: each flow leaves from the engine's own
  # socket (bound, marked), not through the server.
  if [[ $BYPASS == 1 && $THROUGHPUT == 1 ]]; then
    QV_BENCH_BYPASS=10.93.0.0/24 start_engine "${FULL_ARGS[@]}"
    throughput_set bypass-direct
    echo "bypass-direct direct_tcp=$(stat_of direct_tcp) tcp_dial_errors=$(stat_of tcp_dial_errors)"
    stop_engine
  fi
fi
echo "== done"
