#!/usr/bin/env bash
# Time to first byte of new connections through the real helper, against direct connections to
# the same server in the same run, in round trips to the server.
#
# The demo's world of namespaces; the link between the router and the vpn server is a pair of
# TUN devices joined by bench/soak_wire.py, which delays every packet by DELAY_MS each way (the
# kernel has no netem). A first-byte server and a DNS server that answers every name run twice
# in vpn: on the server's own address (the direct reference, measured before the tunnel is up),
# and on a second address of vpn's loopback, which the client reaches only through the tunnel
# and the server reaches at once, as a site next to the server would be; the session's DNS server
# is the site's.
#
# The round trip is the median time of a plain TCP connect from the client to the server. Each
# row is COUNT new connections (each its own socket) one at a time or all at once, by address or
# by a name never asked before (a UDP lookup, then the connect to its answer), each timed from its
# start to the answer's first byte. A direct connection by address takes 2 round trips (connect,
# request); the tunnel answers the app's connect itself, so an ideal tunnel takes 1.
# "after a quiet spell" rows start with nothing recent through the tunnel; the others follow the
# row before them closely, as a page's later connections follow its first ("0.5 s after another
# burst": a page that opens a second batch of connections once it has read the first answers).
#
# Environment: QV_BUILD (build folder, default build/), DELAY_MS (25, so 50 ms round trips),
# COUNT (20), ROWS (an extended regular expression: only the rows whose label matches, with the
# round-trip row and the pauses; all by default). Needs root. Cleans up every namespace and
# process on every way out.
set -euo pipefail

world_name=latency
world_prefix=qvlt$$-
world_helper_addr=127.0.0.1:7451
world_vpn_link=wire
# shellcheck source=../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/world.sh"
load=$root/bench/latency_load.py
delay=${DELAY_MS:-25}
count=${COUNT:-20}
port=9100
quiet=4  # longer than a ready stream is kept

world_need_root 1
world_need_build "(make bench builds it)"
world_init qv-latency
work=$world_work

world_build
# Each end of the wire hands packets to the other through a Unix datagram socket, whose queue
# holds 10 by default: a burst of connections would lose packets there and wait seconds for
# retransmissions, direct ones as much as tunnelled ones.
world_vpn_wire "$delay" 0 0 4096
# Fast open on the server's side as well (the client's side is on by default), for every listener.
in_ns "$ns_vpn" sysctl -q -w net.ipv4.tcp_fastopen=1027 || echo "latency: no TCP fast open on the server side"
start_vpn_server
start_in "$ns_vpn" peer-vpn.log python3 -u "$load" serve "$vpn_ip" "$port" "$vpn_ip"
site_ip=$world_net.9.1
ip -n "$ns_vpn" addr add "$site_ip/32" dev lo
start_in "$ns_vpn" peer-site.log python3 -u "$load" serve "$site_ip" "$port" "$site_ip"
wait_until 20 "the first-byte servers" grep -q "^serving" "$work/peer-vpn.log"
wait_until 20 "the first-byte servers" grep -q "^serving" "$work/peer-site.log"

# Only the rows whose label matches ROWS, with the round trip and the pauses.
choose() {
  local spec
  for spec in "$@"; do
    case $spec in
      rtt:* | pause:*) echo "$spec" ;;
      *) if [ -z "${ROWS:-}" ] || [[ ${spec%%:*} =~ $ROWS ]]; then echo "$spec"; fi ;;
    esac
  done
}

# Direct first, before the tunnel is up: once it is, every DNS query goes into it, the direct
# reference's included. Then through the tunnel, a quiet spell before each cold row.
d="$vpn_ip:$port:$vpn_ip" t="$site_ip:$port:$site_ip"
mapfile -t direct < <(choose \
  "rtt:serial:connect:$count:$d" \
  "direct, one at a time, by address:serial:addr:$count:$d" \
  "direct, $count at once, by address:burst:addr:$count:$d" \
  "direct, one at a time, by new name:serial:name:$count:$d" \
  "direct, $count at once, by new name:burst:name:$count:$d")
mapfile -t tunnel < <(choose \
  "tunnel, one at a time, by address:serial:addr:$count:$t" \
  "tunnel, $count at once, by address:burst:addr:$count:$t" \
  "pause:0.5" \
  "tunnel, $count at once, by address, 0.5 s after another burst:burst:addr:$count:$t" \
  "pause:$quiet" \
  "tunnel, $count at once, by address, after a quiet spell:burst:addr:$count:$t" \
  "pause:$quiet" \
  "tunnel, one at a time, by new name:serial:name:$count:$t" \
  "tunnel, $count at once, by new name:burst:name:$count:$t" \
  "pause:$quiet" \
  "tunnel, $count at once, by new name, after a quiet spell:burst:name:$count:$t")
in_ns "$ns_client" python3 "$load" probe "$work/direct.json" "${direct[@]}" ||
  world_die "the direct probe failed"

start_helper
connect_record "$work/connect.json"
# The session's DNS server is the site's: the engine sends the tunnel's queries to it.
sed -i "s/\"dns\":\[\"$inet_ip\"\]/\"dns\":[\"$site_ip\"]/" "$work/connect.json"
grep -q "\"dns\":\[\"$site_ip\"\]" "$work/connect.json" || world_die "the connect record names no DNS server to change"
api POST /connect "$work/connect.json" >/dev/null || world_die "connect failed: $(cat "$work/answer")"
handshakes() { grep -c ": authenticated " "$work/vpn.log" || true; }
sleep "$quiet"
before=$(handshakes)
in_ns "$ns_client" python3 "$load" probe "$work/tunnel.json" "${tunnel[@]}" ||
  world_die "the tunnel probe failed"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); r.update(json.load(open(sys.argv[2]))); json.dump(r, open(sys.argv[3], "w"))' \
  "$work/direct.json" "$work/tunnel.json" "$work/report.json"
sleep "$quiet"
after=$(handshakes)
stats=$(api GET /status | python3 -c 'import json, sys; print(json.load(sys.stdin)["stats"])')
# The server's kernel counts the connections whose SYN carried data (TCP fast open).
fast_open=$(in_ns "$ns_vpn" nstat -az TcpExtTCPFastOpenPassive 2>/dev/null | awk '/TCPFastOpenPassive/ {print $2}')

python3 - "$work/report.json" "$delay" "$((after - before))" "$stats" "${fast_open:-0}" <<'EOF'
import json, statistics, sys
report, delay, handshakes, stats = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
fast_open = int(sys.argv[5])
rtt = statistics.median(report.pop("rtt")["times"])
print("latency: the server is %.1f ms away (median direct TCP connect; the wire delays %s ms each way)" % (rtt * 1000, delay))
print("  %-58s %8s %8s %7s %7s %s" % ("", "median", "p90", "RTTs", "p90", "failed"))
for label, r in report.items():
    t = sorted(r["times"])
    if not t:
        print("  %-58s no connection succeeded: %s" % (label, r["errors"][:3]))
        continue
    med, p90 = statistics.median(t), t[min(len(t) - 1, int(len(t) * 0.9))]
    print("  %-58s %6.1fms %6.1fms %7.2f %7.2f %d" % (label, med * 1000, p90 * 1000, med / rtt, p90 / rtt, len(r["errors"])))
print("  the tunnel's flows: %d TCP, %d failed; REALITY handshakes with the server: %d, of which"
      " %d with the ClientHello in the SYN" % (stats["tcp_started"], stats["tcp_errors"], handshakes, fast_open))
print("  dial errors: tcp %d, reality %d, vless header %d; dns errors %d"
      % (stats["tcp_dial_errors"], stats["reality_errors"], stats["vless_header_errors"], stats["dns_errors"]))
EOF
api POST /disconnect >/dev/null || world_die "disconnect failed: $(cat "$work/answer")"
# What the streams made ahead did, as the helper tells it once the engine has stopped.
sleep 1
sed -n 's/^.*engine: \(streams made ahead: \)/  \1/p' "$work/helper.log"
