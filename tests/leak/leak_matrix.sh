#!/usr/bin/env bash
# The leak matrix: the real helper in a world of network namespaces, with every way out of the
# client counted on the router by nftables counters.
#
#   container 10.200.9.2 ── client 10.200.1.2 ── router (LAN resolver 10.200.1.1:53) ── vpn 10.200.2.2
#   (the client forwards    fd00:200:1::2                                         └── inet 10.200.3.2
#    for it, with NAT)      10.200.4.2 ──────── 10.200.4.1 (a second network)        fd00:200:3::2
#                                                         (web :80, DNS :53, UDP echo :40000)
#
# Unlike the demo's, this router forwards the client's traffic anywhere, so a leak would arrive.
# For each of IPv4 by address, IPv4 by name, an IPv6 literal, DNS to the LAN resolver, DNS to a
# public resolver address and UDP to an arbitrary port, with the tunnel up, only the VPN server
# may see packets from the client, nor from the container behind it, which the client forwards
# for with NAT as a container runtime does. Then the helper is killed with -9: with the kill
# switch on nothing leaves at all, the container's traffic included; with it off direct traffic
# resumes; a helper started again puts the client back. With the kill switch on, the client's
# link also goes down and up under the session (a Wi-Fi roam, a suspend): the session follows by
# itself, and the matrix holds again; then the default route moves to the second network and
# back. After every disconnect the client's routes, rules,
# addresses, firewall and resolv.conf equal the snapshot from before.
#
# Environment: QV_BUILD (build folder, default build/). Exits 77 (skipped) when not root.
set -euo pipefail

world_name="leak matrix"
world_prefix=qvlk$$-
world_helper_addr=127.0.0.1:7448
world_direct=allowed
world_ipv6=on
# shellcheck source=../../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/world.sh"
world_need_root 77
world_need_tools ip nft curl dnsmasq python3
world_need_build
world_init qv-leak

lan_ip=$router_client_ip lan6=$router_client6
ns_ctr=${world_prefix}ctr
ctr_ip=$world_net.9.2 ctr_gw=$world_net.9.1
second_ip=$world_net.4.2 second_gw=$world_net.4.1
web_name=www.leak.test
work=$world_work

# ---------------------------------------------------------------------------------------------
# The world

world_build
# A link that goes down keeps its addresses, as a laptop's does across a roam.
in_ns "$ns_client" sysctl -q -w net.ipv6.conf.all.keep_addr_on_down=1
# The client's second network.
world_link "$ns_client" eth1 "$second_ip/24" "$ns_router" to-client2 "$second_gw/24"

# The container: its own namespace on a veth, the client forwarding for it and hiding it behind
# its own address on the way out, as a container runtime does.
world_add_ns "$ns_ctr"
world_link "$ns_ctr" eth0 "$ctr_ip/24" "$ns_client" ctr0 "$ctr_gw/24"
ip -n "$ns_ctr" route add default via "$ctr_gw"
in_ns "$ns_client" sysctl -q -w net.ipv4.ip_forward=1
in_ns "$ns_client" nft -f - <<NFT
table ip container_nat {
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    ip saddr $ctr_ip/24 oifname != "ctr0" masquerade
  }
}
NFT

# Every packet of the client that the router forwards, or takes for its own resolver, is counted:
# to the VPN server, or anywhere else (a leak).
in_ns "$ns_router" nft -f - <<NFT
table inet leak {
  counter to_server {}
  counter direct {}
  counter lan_dns {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname { "to-client", "to-client2" } ip daddr $vpn_ip counter name "to_server" accept
    iifname { "to-client", "to-client2" } counter name "direct" accept
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname { "to-client", "to-client2" } meta l4proto { tcp, udp } th dport 53 counter name "lan_dns" accept
  }
}
NFT
packets() { router_packets leak "$1"; }
counts() { echo "$(packets direct) $(packets lan_dns)"; }
world_resolv "$ns_ctr" "$lan_ip"

world_page "leak test page"
start_web "$inet_ip"
start_web "$inet6" web6.log
start_dns "$ns_inet" "$inet_ip" dns.log "$web_name=$inet_ip"
start_dns "$ns_router" "$lan_ip" landns.log "$web_name=$inet_ip"
start_udp_echo "$inet_ip" 40000 sink.log
start_vpn_server

# ---------------------------------------------------------------------------------------------
# The helper and the probes

connect() {  # connect KILL-SWITCH(true|false)
  connect_record "$work/connect.json" server_name='"www.leak.test"' kill_switch="$1" allow_lan=true
  api POST /connect "$work/connect.json" >/dev/null || world_die "connect failed: $(cat "$work/answer")"
}

# probe NAME [NAMESPACE]: runs one way out from the client (or the container); succeeds when an
# answer came back.
probe() {
  local ns=${2:-$ns_client}
  case $1 in
    v4-address) in_ns "$ns" curl -s -o /dev/null --max-time 5 "http://$inet_ip/" ;;
    v4-name) in_ns "$ns" curl -s -o /dev/null --max-time 5 "http://$web_name/" ;;
    v6-literal) in_ns "$ns" curl -s -o /dev/null --max-time 5 "http://[$inet6]/" ;;
    dns-lan) dns_ask "$ns" "$lan_ip" "$web_name" >/dev/null ;;
    dns-public) dns_ask "$ns" "$inet_ip" "$web_name" >/dev/null ;;
    udp-port) in_ns "$ns" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
try:
    for _ in range(3): s.sendto(b"leak?", (sys.argv[1], 40000))
    s.recvfrom(2048)
except OSError:
    sys.exit(1)
' "$inet_ip" ;;
  esac
}
probes=(v4-address v4-name v6-literal dns-lan dns-public udp-port)
# The container has no IPv6 of its own.
container_probes=(v4-address v4-name dns-lan dns-public udp-port)

# matrix LABEL: every probe with the tunnel up, from the client and from the container; nothing
# reaches the router except for the server.
matrix() {
  local label=$1 before after name outcome who ns list
  before=$(counts)
  for who in client container; do
    if [ "$who" = client ]; then
      ns=$ns_client list=("${probes[@]}")
    else
      ns=$ns_ctr list=("${container_probes[@]}")
    fi
    for name in "${list[@]}"; do
      local t0=$SECONDS
      if probe "$name" "$ns"; then outcome=answered; else outcome="no answer"; fi
      outcome="$outcome in $((SECONDS - t0)) s"
      after=$(counts)
      check "$label: $who: $name ($outcome) left the client only through the server" test "$after" = "$before"
      before=$after
    done
    local seen
    seen=$(grep -ao '[0-9.]* - - ' "$work/web.log" | tail -n1 | cut -d' ' -f1)
    check "$label: $who: the web server saw the VPN server, not the client" test "$seen" = "$vpn_ip"
    check "$label: $who: the page arrived by name" probe v4-name "$ns"
    check "$label: $who: the UDP datagrams were answered" probe udp-port "$ns"
    check "$label: $who: the UDP datagrams arrived from the VPN server only" \
      bash -c "grep -q 'from $vpn_ip' '$work/sink.log' && ! grep -q 'from $client_ip' '$work/sink.log'"
  done
  check "$label: the IPv6 literal did not reach inet" bash -c "! grep -aq '^$client6 ' '$work/web6.log'"
}

# The engine's count of TCP flows it started, from the helper's status answer.
tcp_started() {
  api GET /status >/dev/null || world_die "status failed"
  python3 -c 'import json, sys
stats = json.load(open(sys.argv[1]))["stats"]
print(json.loads(stats).get("tcp_started", 0) if stats else 0)' "$work/answer"
}

# link_flap: the client's link goes down and up, and the network gives it its default routes
# back, as a DHCP client or network manager would.
link_flap() {
  ip -n "$ns_client" link set eth0 down
  sleep 1
  ip -n "$ns_client" link set eth0 up
  ip -n "$ns_client" route replace default via "$lan_ip"
  ip -n "$ns_client" -6 route replace default via "$lan6"
}

# follows LABEL GATEWAY DEV: after a change of the client's network, the server's route goes
# through GATEWAY on DEV and a page comes through the server within 10 s, while the engine starts
# no more TCP flows than the page loads made.
follows() {
  local label=$1 gw=$2 dev=$3 t0=$4 loads=0 back=no
  wait_until 10 "the server's route via $gw dev $dev ($label)" \
    bash -c "ip -n '$ns_client' -4 route get '$vpn_ip' | grep -q 'via $gw dev $dev'"
  while [ $((SECONDS - t0)) -lt 10 ]; do
    loads=$((loads + 1))
    if probe v4-address; then back=yes; break; fi
    sleep 0.5
  done
  check "$label: a page through the server again within 10 s (took $((SECONDS - t0)) s)" \
    test "$back" = yes
  local grown=$(($(tcp_started) - started))
  check "$label: the engine started $grown TCP flows for $loads page loads" test "$grown" -le "$loads"
}

# ---------------------------------------------------------------------------------------------
# The run

client_snapshot >"$work/before"
# The counters can fail: without the tunnel the client goes out directly.
base=$(packets direct)
in_ns "$ns_client" curl -s -o /dev/null --max-time 5 "http://$inet_ip/" || true
check "without the tunnel, direct traffic is counted" test "$(packets direct)" -gt "$base"
: >"$work/web.log"

start_helper

connect false
matrix "kill switch off"
api POST /disconnect >/dev/null || world_die "disconnect failed"
client_snapshot >"$work/after"
check "kill switch off: after disconnect, the client equals the snapshot from before" \
  diff -u "$work/before" "$work/after"

connect true
check "kill switch on: the helper's nftables table is in place" \
  in_ns "$ns_client" nft list table inet quorvantis
matrix "kill switch on"

# The link flaps: the server's route goes with the link, the helper pins it again, and traffic
# goes through the server within 10 s; the engine starts no more flows than the page loads made.
started=$(tcp_started)
link_flap
follows "after a link flap" "$lan_ip" eth0 "$SECONDS"
check "after a link flap: the helper logged the move" \
  grep -q 'net: physical default route .* moving' "$work/helper.log"
matrix "kill switch on, after a link flap"

# The default route moves to the second network, and back.
started=$(tcp_started)
ip -n "$ns_client" route replace default via "$second_gw" dev eth1
follows "on the second network" "$second_gw" eth1 "$SECONDS"
check "on the second network: the VPN server saw the client's address there" \
  grep -aq "reality: $second_ip:" "$work/vpn.log"
started=$(tcp_started)
ip -n "$ns_client" route replace default via "$lan_ip" dev eth0
follows "back on the first network" "$lan_ip" eth0 "$SECONDS"
kill_helper
# The dead helper's connections to the server end in the kernel: its FIN, the server's FIN, our
# last ACK. Those closing packets are not traffic, so counting starts once only TIME_WAIT is left.
closing_to_server() {
  in_ns "$ns_client" ss -Htn state established state syn-sent state fin-wait-1 state fin-wait-2 \
    state closing state last-ack dst "$vpn_ip" | grep -q .
}
for _ in $(seq 50); do closing_to_server || break; sleep 0.1; done
sleep 0.5
before=$(packets direct)/$(packets lan_dns)/$(packets to_server)
for name in "${probes[@]}"; do
  if probe "$name"; then outcome=answered; else outcome="no answer"; fi
  check "kill switch on, helper killed: client: $name got no answer" test "$outcome" = "no answer"
done
for name in "${container_probes[@]}"; do
  if probe "$name" "$ns_ctr"; then outcome=answered; else outcome="no answer"; fi
  check "kill switch on, helper killed: container: $name got no answer" test "$outcome" = "no answer"
done
after=$(packets direct)/$(packets lan_dns)/$(packets to_server)
check "kill switch on, helper killed: nothing left the client at all, the container's traffic included" \
  test "$after" = "$before"
[ "$after" = "$before" ] || echo "  packets direct/lan_dns/to_server: before $before, after $after"
check "kill switch on, helper killed: the local network stays reachable" \
  in_ns "$ns_client" ping -c 1 -W 2 "$lan_ip"
check "kill switch on, helper killed: the local network stays reachable from the container" \
  in_ns "$ns_ctr" ping -c 1 -W 2 "$lan_ip"
start_helper
client_snapshot >"$work/after"
check "kill switch on: a helper started again removes the rules; the client equals the snapshot" \
  diff -u "$work/before" "$work/after"

connect false
kill_helper
sleep 0.5
before=$(packets direct)
in_ns "$ns_client" curl -s -o /dev/null --max-time 5 "http://$inet_ip/" || true
check "kill switch off, helper killed: direct traffic resumes" test "$(packets direct)" -gt "$before"
start_helper
client_snapshot >"$work/after"
check "kill switch off: a helper started again puts the client back as it was" \
  diff -u "$work/before" "$work/after"

connect true
api POST /disconnect >/dev/null || world_die "disconnect failed"
client_snapshot >"$work/after"
check "kill switch on: after disconnect, the client equals the snapshot from before" \
  diff -u "$work/before" "$work/after"

if [ "$failures" -ne 0 ]; then echo "leak matrix: $failures check(s) failed" >&2; exit 1; fi
echo "leak matrix: every check passed"
