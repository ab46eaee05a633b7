#!/usr/bin/env bash
# Stay connected, with the real helper in the world of network namespaces (scripts/lib/world.sh)
# whose router counts every packet of the client that does not go to the VPN server:
#
#   - a connect with "stay_connected" and the kill switch leaves the record root-only in the
#     helper's state folder, without its credentials in the log;
#   - kill -9 of the helper, then a new start with no GUI request: the session comes back by
#     itself ("restored": true), pages load through the server again, and from the kill to the
#     return nothing left the client other than to the server, while a prober kept trying the
#     web server, both resolvers and a UDP port;
#   - a disconnect removes the record, and a helper killed and started again stays disconnected
#     and puts the client back as it was before the first connect.
#
# Environment: QV_BUILD (build folder, default build/). Exits 77 (skipped) when not root.
set -euo pipefail

world_name="stay world"
world_prefix=qvst$$-
world_helper_addr=127.0.0.1:7461
world_direct=allowed
# shellcheck source=../../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/world.sh"
world_need_root 77
world_need_tools ip nft curl dnsmasq python3
world_need_build

prober_pid='' stream_pid=''
world_on_exit() {
  [ -n "$prober_pid" ] && kill "$prober_pid" 2>/dev/null
  [ -n "$stream_pid" ] && kill "$stream_pid" 2>/dev/null
  return 0
}
world_init qv-stay
world_build
work=$world_work
lan_ip=$router_client_ip
web_name=www.stay.test

in_ns "$ns_router" nft -f - <<NFT
table inet stay {
  counter to_server {}
  counter direct {}
  counter lan_dns {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "to-client" ip daddr $vpn_ip counter name "to_server" accept
    iifname "to-client" counter name "direct" accept
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "to-client" meta l4proto { tcp, udp } th dport 53 counter name "lan_dns" accept
  }
}
NFT
packets() { router_packets stay "$1"; }
leaks() { echo "$(packets direct)/$(packets lan_dns)"; }

world_page "stay test page"
start_web "$inet_ip"
start_dns "$ns_inet" "$inet_ip" dns.log "$web_name=$inet_ip"
start_dns "$ns_router" "$lan_ip" landns.log "$web_name=$inet_ip"
start_vpn_server

status_field() {
  api GET /status | python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"
}
field_is() { [ "$(status_field "$1")" = "$2" ]; }
page() { in_ns "$ns_client" curl -s --max-time 5 "http://$inet_ip/" | grep -q "stay test page"; }
# The web server saw the VPN server as the client of its last request.
last_seen() { grep -ao '[0-9.]* - - ' "$work/web.log" | tail -n1 | cut -d' ' -f1; }
saved=$work/state/stay.json
file_mode() { stat -c %a "$1"; }

client_snapshot >"$work/before"
base=$(packets direct)
page || true
check "without the tunnel, a page load is counted as direct" test "$(packets direct)" -gt "$base"

start_helper
connect_record "$work/connect.json" kill_switch=true allow_lan=true stay_connected=true
api POST /connect "$work/connect.json" >/dev/null || world_die "connect failed: $(cat "$work/answer")"
check "connected" field_is state connected
check "the connect record is kept, root-only" test "$(file_mode "$saved")" = 600
check "the state folder is root-only" test "$(file_mode "$work/state")" = 700
check "a session connected by request is not marked restored" field_is restored ""
check "neither the identity nor the key of the record is in the helper's log" \
  bash -c "! grep -qF -e '$uuid' -e '$public_key' '$work/helper.log'"
check "a page loads through the tunnel" page
check "the web server saw the VPN server" test "$(last_seen)" = "$vpn_ip"

# --- kill -9, a prober busy the whole time, a new start -----------------------------------------
probe_loop() {
  while :; do
    in_ns "$ns_client" curl -s -o /dev/null --max-time 1 "http://$inet_ip/" || true
    dns_ask "$ns_client" "$lan_ip" "$web_name" 1 >/dev/null || true
    dns_ask "$ns_client" "$inet_ip" "$web_name" 1 >/dev/null || true
    in_ns "$ns_client" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"leak?", (sys.argv[1], 40000))' "$inet_ip" || true
    echo round >>"$work/probe-rounds"
  done
}
rounds() { [ "$(grep -c . "$work/probe-rounds" 2>/dev/null || echo 0)" -ge "$1" ]; }
# A datagram every millisecond besides: a moment without the rules, however short, shows.
udp_stream() {
  in_ns "$ns_client" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    try:
        s.sendto(b"leak?", (sys.argv[1], 40001))
    except OSError:
        pass
    time.sleep(0.001)' "$inet_ip"
}
kill_helper
before=$(leaks)
probe_loop >/dev/null 2>&1 &
prober_pid=$!
udp_stream >/dev/null 2>&1 &
stream_pid=$!
# A few rounds of the prober while no helper runs at all.
wait_until 60 "two rounds of the prober" rounds 2
check "helper killed: the kill switch's table is still there" \
  bash -c "ip netns exec '$ns_client' nft list table inet quorvantis >/dev/null"
check "helper killed: the local network stays reachable" \
  bash -c "ip netns exec '$ns_client' ping -c 1 -W 2 '$lan_ip' >/dev/null"
check "helper killed: the web server cannot be reached" bash -c "! ip netns exec '$ns_client' curl -s -o /dev/null --max-time 2 'http://$inet_ip/'"
restarted_at=$(wc -l <"$work/helper.log")
start_helper
wait_until 30 "the session to be restored" field_is restored True
kill "$prober_pid" "$stream_pid" 2>/dev/null || true
wait "$prober_pid" "$stream_pid" 2>/dev/null || true
prober_pid='' stream_pid=''
after=$(leaks)
check "from the kill to the return nothing left the client but to the server (direct/lan dns)" \
  test "$after" = "$before"
[ "$after" = "$before" ] || echo "     packets direct/lan_dns: before $before, after $after"
check "restored: connected, with no request from a GUI" field_is state connected
check "restored: the helper says so in its log" \
  bash -c "tail -n +$restarted_at '$work/helper.log' | grep -q 'ipc: session restored'"
check "restored: the kill switch was kept, not removed, at the start" \
  bash -c "tail -n +$restarted_at '$work/helper.log' | grep -q 'kill switch kept for the session to restore'"
before=$(leaks)
check "restored: a page loads through the tunnel" page
check "restored: the web server saw the VPN server" test "$(last_seen)" = "$vpn_ip"
check "restored: the page load left only through the server" test "$(leaks)" = "$before"

# --- a stop by the service manager (SIGTERM) and a new start --------------------------------
before=$(leaks)
udp_stream >/dev/null 2>&1 &
stream_pid=$!
restarted_at=$(wc -l <"$work/helper.log")
kill -TERM "$helper_pid"
wait "$helper_pid" 2>/dev/null || true
helper_pid=
check "stopped by signal: the record stays" test -e "$saved"
check "stopped by signal: the kill switch's table stays" \
  bash -c "ip netns exec '$ns_client' nft list table inet quorvantis >/dev/null"
start_helper
wait_until 30 "the session to be restored after a stop by signal" field_is restored True
kill "$stream_pid" 2>/dev/null || true
wait "$stream_pid" 2>/dev/null || true
stream_pid=
after=$(leaks)
check "from the stop to the return nothing left the client but to the server" test "$after" = "$before"
[ "$after" = "$before" ] || echo "     packets direct/lan_dns: before $before, after $after"
check "after a stop by signal: a page loads through the tunnel" page

# --- a disconnect clears the wish ---------------------------------------------------------------
api POST /disconnect >/dev/null || world_die "disconnect failed"
check "disconnect removes the kept record" test ! -e "$saved"
kill_helper
start_helper
check "after a disconnect and a restart: disconnected" field_is state disconnected
check "after a disconnect and a restart: nothing restored" field_is restored ""
client_snapshot >"$work/after"
check "after a disconnect and a restart: the client equals the snapshot from before" \
  diff -u "$work/before" "$work/after"

if [ "$failures" -ne 0 ]; then echo "stay world: $failures check(s) failed" >&2; exit 1; fi
echo "stay world: every check passed"
