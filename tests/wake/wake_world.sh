#!/usr/bin/env bash
# A night's sleep with the real helper in the world of network namespaces (scripts/lib/world.sh)
# and a real REALITY server that closes every connection carrying no request after 1 s:
#
#   - pages load, so the helper holds streams made ahead and a cached DNS answer;
#   - the "sleep": the helper is stopped (SIGSTOP) while the server closes its side of every idle
#     TLS connection; then its sleep-counting clock is moved 8 hours on through the helper's test
#     hook (QUORVANTIS_TEST_SLEEP_FILE) and it runs again, as after a wake;
#   - the helper logs one wake line and says "recovering" without dialling anything; the first
#     20 page loads after it all succeed, every request the server sees came on a connection
#     whose handshake came after the wake, and health is "ok" again;
#   - the DNS answer cached in the evening is asked for again upstream.
#
# Environment: QV_BUILD (build folder, default build/). Exits 77 (skipped) when not root.
set -euo pipefail

world_name="wake world"
world_prefix=qvwk$$-
world_helper_addr=127.0.0.1:7453
# shellcheck source=../../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/world.sh"
world_need_root 77
world_need_tools ip curl dnsmasq python3
world_need_build

web_name=web.wake.test
stopped=
world_on_exit() { [ -n "$stopped" ] && kill -CONT "$helper_pid" 2>/dev/null; return 0; }
world_init qv-wake
sleep_file=$world_work/sleep-offset
(umask 077; echo 0 >"$sleep_file")
world_helper_env=("QUORVANTIS_TEST_SLEEP_FILE=$sleep_file")
world_build

world_page "wake test page"
start_web "$inet_ip"
start_dns "$ns_inet" "$inet_ip" dns.log "$web_name=$inet_ip"
start_vpn_server --request-wait-ms 1000
start_helper

vpn_log=$world_work/vpn.log
health() { api GET /status | python3 -c 'import json,sys; print(json.load(sys.stdin).get("health", ""))'; }
health_is() { [ "$(health)" = "$1" ]; }
page() { in_ns "$ns_client" curl -s --max-time 5 "http://$inet_ip/" | grep -q "wake test page"; }
count() { grep -c -- "$1" "$vpn_log" || true; }
# Connections the server authenticated that have neither carried a request nor been closed by it.
idle_streams() {
  python3 - "$vpn_log" <<'PY'
import re, sys
auth, done = set(), set()
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"reality: (\S+): (authenticated \(|VLESS |no VLESS request within|reading the VLESS request)", line)
    if not m:
        continue
    (auth if m.group(2) == "authenticated (" else done).add(m.group(1))
print(len(auth - done))
PY
}
# The requests the server got after line FROM of its log whose connection was authenticated
# before that line: a stream from before the wake used after it.
old_streams_used_after() {
  python3 - "$vpn_log" "$1" <<'PY'
import re, sys
log, start = sys.argv[1], int(sys.argv[2])
before, after, stale = set(), set(), []
for n, line in enumerate(open(log, errors="replace"), 1):
    m = re.search(r"reality: (\S+): (authenticated \(|VLESS (tcp|udp) )", line)
    if not m:
        continue
    peer = m.group(1)
    if m.group(2).startswith("authenticated"):
        (before if n <= start else after).add(peer)
    elif n > start and peer not in after:
        stale.append(peer)
print(len(stale))
PY
}
some_idle() { [ "$(idle_streams)" -ge 1 ]; }
none_idle() { [ "$(idle_streams)" = 0 ]; }
dns_queries() { grep -c "query\[A\] $web_name" "$world_work/dns.log" || true; }

connect_record "$world_work/connect.json"
api POST /connect "$world_work/connect.json" >/dev/null
check "health is ok after connecting" health_is ok

# --- The evening: pages load, a stream is made ahead, a DNS answer is cached -------------------
# page_ms: loads the page, prints how long it took in ms; fails when it did not load.
page_ms() {
  local t0 ok=0
  t0=$(date +%s%N)
  page || ok=1
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
  return $ok
}
evening_ok=0
evening_ms=
for _ in 1 2 3; do
  if ms=$(page_ms); then evening_ok=$((evening_ok + 1)); evening_ms=$ms; fi
done
check "the evening's pages load" test "$evening_ok" = 3
dns_ask "$ns_client" "$inet_ip" "$web_name" >/dev/null
dns_ask "$ns_client" "$inet_ip" "$web_name" >/dev/null
check "the second DNS query was answered from the cache" test "$(dns_queries)" = 1
wait_until 10 "a stream made ahead" some_idle

# --- The night ---------------------------------------------------------------------------------
kill -STOP "$helper_pid"
stopped=yes
held=$(idle_streams)
echo "     the helper stopped holding $held idle stream(s) to the server"
# The server closes each one that carries no request within its limit.
wait_until 20 "the server to close the idle streams" none_idle
echo 28800 >"$sleep_file"
marker=$(wc -l <"$vpn_log")
handshakes_at_wake=$(count ": authenticated (")
kill -CONT "$helper_pid"
stopped=

# --- The morning -------------------------------------------------------------------------------
wait_until 10 "the wake line" grep -q "net: the machine woke" "$world_work/helper.log"
check "the helper logged one wake line" test "$(grep -c 'net: the machine woke' "$world_work/helper.log")" = 1
grep 'net: the machine woke' "$world_work/helper.log" | sed 's/^/     /'
check "health is recovering after the wake" health_is recovering
check "nothing was dialled for the wake" test "$(count ': authenticated (')" = "$handshakes_at_wake"

morning_ok=0
first_ms=
for _ in $(seq 20); do
  if ms=$(page_ms); then morning_ok=$((morning_ok + 1)); first_ms=${first_ms:-$ms}; fi
done
echo "     $morning_ok of the first 20 pages after the wake loaded; the first in ${first_ms:-?} ms" \
  "(the evening's last: ${evening_ms:-?} ms)"
check "the first 20 pages after the wake all load" test "$morning_ok" = 20
check "every request after the wake came on a connection made after it" \
  test "$(old_streams_used_after "$marker")" = 0
check "health is ok once a dial reached the server" health_is ok
dns_ask "$ns_client" "$inet_ip" "$web_name" >/dev/null
check "the evening's DNS answer was not served: the query went upstream again" \
  test "$(dns_queries)" = 2

api POST /disconnect >/dev/null
[ "$failures" -eq 0 ] || { echo "wake world: $failures check(s) failed" >&2; exit 1; }
echo "wake world: all checks passed"
