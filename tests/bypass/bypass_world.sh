#!/usr/bin/env bash
# Sites and networks that bypass the tunnel, with the real helper in the world of network
# namespaces (scripts/lib/world.sh) and a real REALITY server. The router forwards the client's
# own packets to inet too (world_direct=allowed), as a home network would; in inet:
#
#   .3.2   the foreign web server (and the internet's resolver)
#   .3.20  the domestic web server, which refuses the VPN server's address
#   .3.21  where the internet's resolver sends the domestic name (the wrong edge)
#   .3.30  a web server on an address the rules bypass as a network
#   .3.40  a TLS listener whose name only the app knows (curl --resolve with a literal)
#
# and the LAN's resolver on the router answers the domestic name with .3.20 (geo-DNS).
#
# Environment: QV_BUILD (build folder, default build/). Exits 77 (skipped) when not root.
set -euo pipefail

world_name="bypass world"
world_prefix=qvbw$$-
world_helper_addr=127.0.0.1:7453
world_direct=allowed
# shellcheck source=../../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/world.sh"
world_need_root 77
world_need_tools ip nft curl dnsmasq python3
world_need_build

world_init qv-bypass
world_build
domestic=$world_net.3.20
wrong_edge=$world_net.3.21
bypassed_net=$world_net.3.30
tls_ip=$world_net.3.40
for a in "$domestic" "$wrong_edge" "$bypassed_net" "$tls_ip"; do ip -n "$ns_inet" addr add "$a/24" dev eth0; done
# The domestic server refuses whoever comes from the VPN server.
in_ns "$ns_inet" nft -f - <<NFT
table inet domestic {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $vpn_ip ip daddr $domestic reject
  }
}
NFT

world_page "bypass test page"
start_web "$inet_ip" foreign.log
start_in "$ns_inet" domestic.log python3 -m http.server 80 --bind "$domestic" --directory "$world_work/www"
start_in "$ns_inet" network.log python3 -m http.server 80 --bind "$bypassed_net" --directory "$world_work/www"
start_in "$ns_inet" tls.log python3 -u -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 443)); s.listen(16); print("listening", flush=True)
while True:
    c, peer = s.accept(); print("from", peer[0], flush=True); c.close()
' "$tls_ip"
wait_until 20 "the domestic web server" in_ns "$ns_inet" curl -s -o /dev/null --max-time 1 "http://$domestic/"
wait_until 20 "the network's web server" in_ns "$ns_inet" curl -s -o /dev/null --max-time 1 "http://$bypassed_net/"
wait_until 20 "the TLS listener" grep -q "^listening" "$world_work/tls.log"

start_dns "$ns_inet" "$inet_ip" dns.log "shop.domestic.test=$wrong_edge" "keep.domestic.test=$wrong_edge" \
  "news.foreign.test=$inet_ip"
start_dns "$ns_router" "$router_client_ip" landns.log "shop.domestic.test=$domestic" \
  "keep.domestic.test=$domestic" "news.foreign.test=$inet_ip"
start_vpn_server
start_helper

rules='{"domains":["domestic.test"],"networks":["'"$bypassed_net"'"],"tunnel_domains":["keep.domestic.test"]}'
connect() {
  connect_record "$world_work/connect.json" host="\"$vpn_ip\"" bypass="$rules" "$@"
  api POST /connect "$world_work/connect.json" >/dev/null
}
stat() { api GET /status | python3 -c 'import json,sys; print(json.loads(json.load(sys.stdin)["stats"])[sys.argv[1]])' "$1"; }
# fetch URL [CURL-ARGS...]: the page arrives.
fetch() { local url=$1; shift; in_ns "$ns_client" curl -s --max-time 5 "$@" "$url" | grep -q "bypass test page"; }
# last_peer LOG: the address of the last request in a web server's log.
last_peer() { awk '/GET/{p=$1} END{print p}' "$world_work/$1"; }
# Queries a resolver logged since the session began (lan_from and inet_from: its lines then).
lan_log() { tail -n "+$((lan_from + 1))" "$world_work/landns.log"; }
lan_asked() { lan_log | grep -c "query\[A\] $1 from" || true; }
inet_asked() { tail -n "+$((inet_from + 1))" "$world_work/dns.log" | grep -c "query\[A\] $1 from" || true; }
mark_logs() { lan_from=$(wc -l <"$world_work/landns.log"); inet_from=$(wc -l <"$world_work/dns.log"); }

# the checks of one session, with or without the kill switch
session_checks() {
  local tag=$1
  answer=$(dns_ask "$ns_client" "$inet_ip" shop.domestic.test 3 2>/dev/null) || answer=
  check "$tag: the bypassed name resolves to the LAN resolver's answer" test "$answer" = "$domestic"
  check "$tag: its page arrives" fetch http://shop.domestic.test/
  check "$tag: from the client's own address" test "$(last_peer domestic.log)" = "$client_ip"
  check "$tag: a bypass network's address goes direct" fetch "http://$bypassed_net/"
  check "$tag: ... from the client's own address" test "$(last_peer network.log)" = "$client_ip"
  in_ns "$ns_client" curl -s -o /dev/null --max-time 5 -k --resolve "tls.domestic.test:443:$tls_ip" \
    https://tls.domestic.test/ || true
  check "$tag: a name only in the TLS server name goes direct" \
    test "$(awk '/^from/{p=$2} END{print p}' "$world_work/tls.log")" = "$client_ip"
  check "$tag: another name goes through the server" fetch http://news.foreign.test/
  check "$tag: ... and arrives from the VPN server" test "$(last_peer foreign.log)" = "$vpn_ip"
  check "$tag: another address goes through the server" fetch "http://$inet_ip/"
  check "$tag: ... from the VPN server" test "$(last_peer foreign.log)" = "$vpn_ip"
  answer=$(dns_ask "$ns_client" "$inet_ip" keep.domestic.test 3 2>/dev/null) || answer=
  check "$tag: the tunnel entry keeps one name of the direct list in the tunnel" test "$answer" = "$wrong_edge"
  check "$tag: the LAN resolver was asked for the bypassed name" test "$(lan_asked shop.domestic.test)" -ge 1
  check "$tag: and for nothing else" test "$(lan_log | grep -c 'query\[' || true)" = "$(lan_asked shop.domestic.test)"
  check "$tag: the internet's resolver never saw the bypassed name" test "$(inet_asked shop.domestic.test)" = 0
}

mark_logs
connect
session_checks "tunnel up"
check "the counters say so" test "$(stat direct_tcp)" -ge 3 -a "$(stat direct_dns)" -ge 1 -a "$(stat bypass_sni)" -ge 1

# A rule change while connected holds for new flows: the foreign name goes direct now.
printf '%s' '{"domains":["domestic.test","foreign.test"],"networks":["'"$bypassed_net"'"]}' >"$world_work/rules.json"
api POST /bypass "$world_work/rules.json" >/dev/null
check "after POST /bypass a new flow to the newly bypassed name goes direct" fetch http://news.foreign.test/
check "... from the client's own address" test "$(last_peer foreign.log)" = "$client_ip"
api POST /disconnect >/dev/null

mark_logs
connect kill_switch=true
session_checks "kill switch"
check "kill switch: an app's own socket on the physical interface gets nothing out" \
  bash -c "! ip netns exec $ns_client curl -s -o /dev/null --max-time 3 --interface eth0 http://$domestic/"

# A link flap: the link goes down and comes back (its default route with it, as DHCP would).
ip -n "$ns_client" link set eth0 down
sleep 1
ip -n "$ns_client" link set eth0 up
ip -n "$ns_client" route replace default via "$router_client_ip"
wait_until 30 "direct flows after the link flap" fetch http://shop.domestic.test/
check "after a link flap the direct flows work again, from the client's own address" \
  test "$(last_peer domestic.log)" = "$client_ip"
api POST /disconnect >/dev/null

[ "$failures" -eq 0 ] || { echo "bypass world: $failures check(s) failed" >&2; exit 1; }
echo "bypass world: all checks passed"
