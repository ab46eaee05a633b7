#!/usr/bin/env bash
# The tunnel's health and its dials, with the real helper in the world of network namespaces
# (scripts/lib/world.sh), a real REALITY server and a router that can make addresses go silent:
#
#   - a server name whose first address drops every packet: the connect goes through the second
#     one and a page loads within 5 s;
#   - a DNS query sent straight to the LAN's resolver while connected is answered by the session's
#     DNS server through the tunnel, and nothing of it reaches the router;
#   - the engine's own server connections leave through the physical interface even when the
#     server's host route is gone, and an app's flow to the server's address is refused;
#   - the server blackholed: the status says "server_unreachable" within 15 s while apps try, and
#     "ok" again within 15 s after the server is back;
#   - a wrong server key: the status is not "ok" either.
#
# Environment: QV_BUILD (build folder, default build/). Exits 77 (skipped) when not root.
set -euo pipefail

world_name="health world"
world_prefix=qvhw$$-
world_helper_addr=127.0.0.1:7451
# shellcheck source=../../scripts/lib/world.sh
# shellcheck source=../../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/world.sh"
world_need_root 77
world_need_tools ip nft curl dnsmasq python3
world_need_build

server_name=vpn.health.test
silent_ip=$world_net.2.3   # the server name's first address; the router drops what goes there
web_name=web.health.test
lan_answer=$world_net.1.99  # what the LAN's resolver says for the web name
traffic_pid=

world_on_exit() { [ -n "$traffic_pid" ] && kill "$traffic_pid" 2>/dev/null; }
world_init qv-health
world_build
# The client's resolver is the router; the server name has two addresses, the silent one first.
printf '127.0.0.1 localhost\n%s %s\n%s %s\n' "$silent_ip" "$server_name" "$vpn_ip" "$server_name" \
  >"/etc/netns/$ns_client/hosts"
ip -n "$ns_router" route add blackhole "$silent_ip/32"

# Every packet of the client that the router forwards anywhere but to the server, or takes for its
# own resolver, is counted.
in_ns "$ns_router" nft -f - <<NFT
table inet health {
  counter direct {}
  counter lan_dns {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "to-client" ip daddr != { $vpn_ip, $silent_ip } counter name "direct"
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "to-client" meta l4proto { tcp, udp } th dport 53 counter name "lan_dns"
  }
}
NFT
packets() { router_packets health "$1"; }

world_page "health test page"
start_web "$inet_ip"
start_dns "$ns_inet" "$inet_ip" dns.log "$web_name=$inet_ip"
start_dns "$ns_router" "$router_client_ip" landns.log "$web_name=$lan_answer"
start_vpn_server
start_helper

# connect HOST [PUBLIC-KEY]
connect() {
  connect_record "$world_work/connect.json" host="\"$1\"" public_key="\"${2:-$public_key}\""
  api POST /connect "$world_work/connect.json" >/dev/null
}
health() { api GET /status | python3 -c 'import json,sys; print(json.load(sys.stdin).get("health", ""))'; }
health_is() { [ "$(health)" = "$1" ]; }
stat() { api GET /status | python3 -c 'import json,sys; print(json.loads(json.load(sys.stdin)["stats"])[sys.argv[1]])' "$1"; }
page() { in_ns "$ns_client" curl -s --max-time "${1:-5}" "http://$inet_ip/" | grep -q "health test page"; }
# Apps that keep trying: one page load a second, each a new flow.
start_traffic() {
  ( trap - EXIT
    while :; do in_ns "$ns_client" curl -s -o /dev/null --max-time 3 "http://$inet_ip/" || true; sleep 1; done ) &
  traffic_pid=$!
}
stop_traffic() { kill "$traffic_pid" 2>/dev/null; wait "$traffic_pid" 2>/dev/null || true; traffic_pid=; }
# seconds_until LIMIT COMMAND...: how many whole seconds COMMAND took to succeed, or fails.
seconds_until() {
  local limit=$1 t0=$SECONDS; shift
  until "$@" >/dev/null 2>&1; do
    [ $((SECONDS - t0)) -lt "$limit" ] || return 1
    sleep 0.2
  done
  echo $((SECONDS - t0))
}

# --- A first address that drops every packet -------------------------------------------------
connect "$server_name"
check "the helper pinned the server's addresses, the silent one first" \
  grep -q "tunnel: server IPs \[$silent_ip $vpn_ip\]" "$world_work/helper.log"
t0=$(date +%s%N)
if page 5; then loaded=yes; else loaded=no; fi
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "     a page through the tunnel with a silent first server address: $loaded after $ms ms"
check "with the first server address silent, a page loads through the second within 5 s" test "$loaded" = yes
check "health is ok" test "$(health)" = ok

# --- DNS to the LAN's resolver while connected -------------------------------------------------
before="$(packets direct)/$(packets lan_dns)"
answer=$(dns_ask "$ns_client" "$router_client_ip" "$web_name" 3 2>/dev/null) || answer=
echo "     a query to the LAN resolver $router_client_ip answered with: ${answer:-nothing}"
check "a query sent to the LAN resolver is answered by the session's DNS server" test "$answer" = "$inet_ip"
check "the session's DNS server was asked from the VPN server's side" \
  grep -q "query\[A\] $web_name from $vpn_ip" "$world_work/dns.log"
check "nothing of it reached the router but through the tunnel" \
  test "$(packets direct)/$(packets lan_dns)" = "$before"
api POST /disconnect >/dev/null

# --- The server's own connections never enter the tunnel ---------------------------------------
connect "$vpn_ip"
ip -n "$ns_client" route del "$vpn_ip/32" 2>/dev/null || ip -n "$ns_client" route del "$vpn_ip" || true
check "without the server's host route, a page still loads (the engine's sockets stay on eth0)" page 5
started=$(stat tcp_started)
# The helper puts a deleted host route back as soon as it sees it gone, so for this one request a
# rule of the test's own steers the app's connection to the server into the tunnel.
ip -n "$ns_client" route add default dev utun0 table 4242
ip -n "$ns_client" rule add to "$vpn_ip/32" lookup 4242 priority 50
in_ns "$ns_client" curl -s -o /dev/null --max-time 3 "http://$vpn_ip:$vpn_port/" || true
ip -n "$ns_client" rule del priority 50
ip -n "$ns_client" route flush table 4242
check "an app's connection to the server's address, now routed into the tunnel, is refused and counted" \
  test "$(stat server_flows_refused)" -ge 1
check "and it started one flow, not a loop of them" test $(( $(stat tcp_started) - started )) -le 2
api POST /disconnect >/dev/null

# --- The server blackholed, then back ----------------------------------------------------------
connect "$vpn_ip"
check "health is ok after connecting" test "$(health)" = ok
ip -n "$ns_router" route add blackhole "$vpn_ip/32"
start_traffic
if took=$(seconds_until 15 health_is server_unreachable); then
  echo "     server_unreachable $took s after the server went silent"
  ok=yes
else ok=no; fi
check "the server blackholed: health says server_unreachable within 15 s" test "$ok" = yes
[ "$ok" = yes ] || { echo "     status then:"; api GET /status; echo; }
ip -n "$ns_router" route del blackhole "$vpn_ip/32"
if took=$(seconds_until 15 health_is ok); then
  echo "     ok again $took s after the server came back"
  ok=yes
else ok=no; fi
check "the server back: health says ok within 15 s" test "$ok" = yes
stop_traffic
state_connected() { api GET /status | grep -q '"state":"connected"'; }
check "the state keeps its own values meanwhile" state_connected
api POST /disconnect >/dev/null
check "no health once disconnected" test "$(health)" = ""

# --- A wrong server key -----------------------------------------------------------------------
wrong_key=$("$devservice" keygen | sed -n 's/^public_key: //p')
connect "$vpn_ip" "$wrong_key"
start_traffic
if took=$(seconds_until 15 health_is server_unreachable); then
  echo "     server_unreachable $took s after connecting with a wrong key"
  ok=yes
else ok=no; fi
stop_traffic
check "a wrong server key: health is not ok" test "$ok" = yes
[ "$ok" = yes ] || { echo "     status then:"; api GET /status; echo; }
api POST /disconnect >/dev/null

[ "$failures" -eq 0 ] || { echo "health world: $failures check(s) failed" >&2; exit 1; }
echo "health world: all checks passed"
