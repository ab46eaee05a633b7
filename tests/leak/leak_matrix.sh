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

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QV_BUILD:-$root/build}
qv=$build/quorvantis
devservice=$build/quorvantis-devservice

if [ "$(id -u)" -ne 0 ]; then echo "leak matrix: needs root" >&2; exit 77; fi
for tool in ip nft curl dnsmasq python3; do
  command -v "$tool" >/dev/null || { echo "leak matrix: $tool is missing; run scripts/setup" >&2; exit 1; }
done
for exe in "$qv" "$devservice"; do
  [ -x "$exe" ] || { echo "leak matrix: $exe is missing; build first" >&2; exit 1; }
done

prefix=qvlk$$-
ns_client=${prefix}client ns_router=${prefix}router ns_vpn=${prefix}vpn ns_inet=${prefix}inet
ns_ctr=${prefix}ctr
all_ns=("$ns_client" "$ns_router" "$ns_vpn" "$ns_inet" "$ns_ctr")
client_ip=10.200.1.2 lan_ip=10.200.1.1 vpn_ip=10.200.2.2 inet_ip=10.200.3.2
ctr_ip=10.200.9.2 ctr_gw=10.200.9.1
client6=fd00:200:1::2 lan6=fd00:200:1::1 inet6=fd00:200:3::2 router_inet6=fd00:200:3::1
web_name=www.leak.test
helper_addr=127.0.0.1:7448
work=$(mktemp -d /tmp/qv-leak.XXXXXX)
pids=()
helper_pid=
failures=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then printf 'ok   %s\n' "$what"; else failures=$((failures + 1)); printf 'FAIL %s\n' "$what"; fi
}
die() { echo "leak matrix: $*" >&2; exit 1; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
start_in() { local ns=$1 log=$2; shift 2; ip netns exec "$ns" "$@" >"$work/$log" 2>&1 & pids+=($!); }
wait_until() {  # wait_until SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  die "timed out after ${limit}s waiting for $what"
}

cleanup() {
  local status=$?
  set +e
  if [ -n "$helper_pid" ] && kill -0 "$helper_pid" 2>/dev/null; then
    api POST /quit >/dev/null 2>&1
    for _ in $(seq 50); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$helper_pid" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for ns in "${all_ns[@]}"; do
    if ip netns list | grep -qw "^$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    fi
    rm -rf "/etc/netns/$ns"
  done
  rmdir /etc/netns 2>/dev/null
  if [ "$status" -ne 0 ]; then
    echo "leak matrix: failed; the logs follow" >&2
    for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 30 "$f" >&2; }; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# The world

for ns in "${all_ns[@]}"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n "$ns_client" link add eth0 type veth peer name to-client netns "$ns_router"
ip -n "$ns_vpn" link add eth0 type veth peer name to-vpn netns "$ns_router"
ip -n "$ns_inet" link add eth0 type veth peer name to-inet netns "$ns_router"
ip -n "$ns_client" addr add "$client_ip/24" dev eth0
ip -n "$ns_client" addr add "$client6/64" dev eth0 nodad
ip -n "$ns_vpn" addr add "$vpn_ip/24" dev eth0
ip -n "$ns_inet" addr add "$inet_ip/24" dev eth0
ip -n "$ns_inet" addr add "$inet6/64" dev eth0 nodad
ip -n "$ns_router" addr add "$lan_ip/24" dev to-client
ip -n "$ns_router" addr add "$lan6/64" dev to-client nodad
ip -n "$ns_router" addr add 10.200.2.1/24 dev to-vpn
ip -n "$ns_router" addr add 10.200.3.1/24 dev to-inet
ip -n "$ns_router" addr add "$router_inet6/64" dev to-inet nodad
ip -n "$ns_client" link add eth1 type veth peer name to-client2 netns "$ns_router"
ip -n "$ns_client" addr add 10.200.4.2/24 dev eth1
ip -n "$ns_router" addr add 10.200.4.1/24 dev to-client2
ip -n "$ns_client" link set eth1 up
ip -n "$ns_router" link set to-client2 up
for ns in "$ns_client" "$ns_vpn" "$ns_inet"; do ip -n "$ns" link set eth0 up; done
for dev in to-client to-vpn to-inet; do ip -n "$ns_router" link set "$dev" up; done
ip -n "$ns_client" route add default via "$lan_ip"
ip -n "$ns_client" -6 route add default via "$lan6"
ip -n "$ns_vpn" route add default via 10.200.2.1
ip -n "$ns_inet" route add default via 10.200.3.1
ip -n "$ns_inet" -6 route add default via "$router_inet6"
in_ns "$ns_router" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
# A link that goes down keeps its addresses, as a laptop's does across a roam.
in_ns "$ns_client" sysctl -q -w net.ipv6.conf.all.keep_addr_on_down=1

# The container: its own namespace on a veth, the client forwarding for it and hiding it behind
# its own address on the way out, as a container runtime does.
ip -n "$ns_ctr" link add eth0 type veth peer name ctr0 netns "$ns_client"
ip -n "$ns_ctr" addr add "$ctr_ip/24" dev eth0
ip -n "$ns_client" addr add "$ctr_gw/24" dev ctr0
ip -n "$ns_ctr" link set eth0 up
ip -n "$ns_client" link set ctr0 up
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
packets() { in_ns "$ns_router" nft list counter inet leak "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
counts() { echo "$(packets direct) $(packets lan_dns)"; }

for ns in "$ns_client" "$ns_ctr"; do
  mkdir -p "/etc/netns/$ns"
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$lan_ip" >"/etc/netns/$ns/resolv.conf"
done

mkdir -p "$work/www"
echo "leak test page" >"$work/www/index.html"
start_in "$ns_inet" web.log python3 -m http.server 80 --bind "$inet_ip" --directory "$work/www"
start_in "$ns_inet" web6.log python3 -m http.server 80 --bind "$inet6" --directory "$work/www"
start_in "$ns_inet" dns.log dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
  --user=root --port=53 --bind-interfaces --listen-address="$inet_ip" --pid-file= \
  --address="/$web_name/$inet_ip" --log-queries
start_in "$ns_router" landns.log dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
  --user=root --port=53 --bind-interfaces --listen-address="$lan_ip" --pid-file= \
  --address="/$web_name/$inet_ip" --log-queries
# A UDP echo that writes down where each datagram came from before it answers.
start_in "$ns_inet" sink.log python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 40000))
while True:
    data, peer = s.recvfrom(2048)
    print("from", peer[0], flush=True)
    s.sendto(data, peer)
' "$inet_ip"

keys=$("$devservice" keygen)
private_key=$(sed -n 's/^private_key: //p' <<<"$keys")
public_key=$(sed -n 's/^public_key: //p' <<<"$keys")
short_id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
uuid=$(cat /proc/sys/kernel/random/uuid)
start_in "$ns_vpn" vpn.log "$devservice" reality --listen "$vpn_ip:443" \
  --private-key "$private_key" --short-ids "$short_id" --dest "$inet_ip:8443" --uuid "$uuid"

wait_until 20 "the web server" in_ns "$ns_inet" curl -s -o /dev/null --max-time 1 "http://$inet_ip/"
wait_until 20 "the IPv6 web server" in_ns "$ns_inet" curl -s -o /dev/null --max-time 1 "http://[$inet6]/"
wait_until 20 "dnsmasq in inet" in_ns "$ns_inet" bash -c "exec 3<>/dev/tcp/$inet_ip/53"
wait_until 20 "dnsmasq on the router" in_ns "$ns_router" bash -c "exec 3<>/dev/tcp/$lan_ip/53"
wait_until 20 "the REALITY server" grep -q "^listening " "$work/vpn.log"

# ---------------------------------------------------------------------------------------------
# The helper and the probes

start_helper() {
  local token
  token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; printf '%s' "$token" >"$work/token"; printf 'X-Quorvantis-Token: %s\n' "$token" >"$work/header")
  ip netns exec "$ns_client" env QUORVANTIS_STATE_DIR="$work/state" "$qv" --helper \
    --addr "$helper_addr" --token-file "$work/token" --gui-pid $$ >>"$work/helper.log" 2>&1 &
  helper_pid=$!
  wait_until 20 "the helper" api GET /ping
}

api() {  # api METHOD PATH [BODY-FILE]
  local args=(-sS --max-time 60 -X "$1" -H "@$work/header" -o "$work/answer" -w '%{http_code}')
  [ -n "${3:-}" ] && args+=(-H 'Content-Type: application/json' --data-binary "@$3")
  local code
  code=$(in_ns "$ns_client" curl "${args[@]}" "http://$helper_addr$2") || return 1
  [ "${code:0:1}" = 2 ]
}

connect() {  # connect KILL-SWITCH(true|false)
  printf '{"host":"%s","port":443,"uuid":"%s","public_key":"%s","short_id":"%s","server_name":"www.leak.test","mtu":1400,"dns":["%s"],"ad_block":false,"kill_switch":%s,"allow_lan":true}\n' \
    "$vpn_ip" "$uuid" "$public_key" "$short_id" "$inet_ip" "$1" >"$work/connect.json"
  api POST /connect "$work/connect.json" || die "connect failed: $(cat "$work/answer")"
}

kill_helper() {
  kill -9 "$helper_pid"
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=
}

snapshot() {
  local fam
  for fam in -4 -6; do
    # Sorted: a link that went down and up lists its routes after those of the other links.
    echo "## routes $fam"; ip -n "$ns_client" "$fam" route show table all | grep -v '^local \|^multicast \|^ff00::/8 ' | sort || true
    echo "## rules $fam"; ip -n "$ns_client" "$fam" rule show
  done
  echo "## addresses"; ip -n "$ns_client" -o addr show | grep -v ' fe80::'
  echo "## links"; ip -n "$ns_client" -o link show | sed 's/ qlen [0-9]*//'
  echo "## firewall"; in_ns "$ns_client" nft list ruleset
  echo "## resolv.conf"; cat "/etc/netns/$ns_client/resolv.conf"
}

# probe NAME [NAMESPACE]: runs one way out from the client (or the container); succeeds when an
# answer came back.
probe() {
  local ns=${2:-$ns_client}
  case $1 in
    v4-address) in_ns "$ns" curl -s -o /dev/null --max-time 5 "http://$inet_ip/" ;;
    v4-name) in_ns "$ns" curl -s -o /dev/null --max-time 5 "http://$web_name/" ;;
    v6-literal) in_ns "$ns" curl -s -o /dev/null --max-time 5 "http://[$inet6]/" ;;
    dns-lan) dns_query "$ns" "$lan_ip" ;;
    dns-public) dns_query "$ns" "$inet_ip" ;;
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

# dns_query NAMESPACE SERVER: one A query for the web name over UDP; succeeds when an answer comes
# back within 2 s.
dns_query() {
  in_ns "$1" python3 -c '
import socket, struct, sys
q = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in sys.argv[2].split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
try:
    s.sendto(q, (sys.argv[1], 53))
    sys.exit(0 if s.recvfrom(2048)[0][:2] == q[:2] else 1)
except OSError:
    sys.exit(1)
' "$2" "$web_name"
}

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
  api GET /status || die "status failed"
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

snapshot >"$work/before"
# The counters can fail: without the tunnel the client goes out directly.
base=$(packets direct)
in_ns "$ns_client" curl -s -o /dev/null --max-time 5 "http://$inet_ip/" || true
check "without the tunnel, direct traffic is counted" test "$(packets direct)" -gt "$base"
: >"$work/web.log"

start_helper

connect false
matrix "kill switch off"
api POST /disconnect || die "disconnect failed"
snapshot >"$work/after"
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
ip -n "$ns_client" route replace default via 10.200.4.1 dev eth1
follows "on the second network" 10.200.4.1 eth1 "$SECONDS"
check "on the second network: the VPN server saw the client's address there" \
  grep -aq 'reality: 10.200.4.2:' "$work/vpn.log"
started=$(tcp_started)
ip -n "$ns_client" route replace default via "$lan_ip" dev eth0
follows "back on the first network" "$lan_ip" eth0 "$SECONDS"
kill_helper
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
check "kill switch on, helper killed: nothing left the client at all, the container's traffic included" \
  test "$(packets direct)/$(packets lan_dns)/$(packets to_server)" = "$before"
check "kill switch on, helper killed: the local network stays reachable" \
  in_ns "$ns_client" ping -c 1 -W 2 "$lan_ip"
check "kill switch on, helper killed: the local network stays reachable from the container" \
  in_ns "$ns_ctr" ping -c 1 -W 2 "$lan_ip"
start_helper
snapshot >"$work/after"
check "kill switch on: a helper started again removes the rules; the client equals the snapshot" \
  diff -u "$work/before" "$work/after"

connect false
kill_helper
sleep 0.5
before=$(packets direct)
in_ns "$ns_client" curl -s -o /dev/null --max-time 5 "http://$inet_ip/" || true
check "kill switch off, helper killed: direct traffic resumes" test "$(packets direct)" -gt "$before"
start_helper
snapshot >"$work/after"
check "kill switch off: a helper started again puts the client back as it was" \
  diff -u "$work/before" "$work/after"

connect true
api POST /disconnect || die "disconnect failed"
snapshot >"$work/after"
check "kill switch on: after disconnect, the client equals the snapshot from before" \
  diff -u "$work/before" "$work/after"

if [ "$failures" -ne 0 ]; then echo "leak matrix: $failures check(s) failed" >&2; exit 1; fi
echo "leak matrix: every check passed"
