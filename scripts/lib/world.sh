# shellcheck shell=bash
# One world of network namespaces for the scripts that run the real helper against a real server
# (the demo, the app's world test, the leak matrix, the health test, the soak and the latency
# bench), so each of them says only what it adds:
#
#   client .1.2 ── .1.1 router .2.1 ── .2.2 vpn   (the REALITY/VLESS server)
#                         .3.1 ── .3.2 inet  (what the script serves: web, DNS, UDP echo, ...)
#
# with addresses in $world_net.0.0/16. By default the router refuses to forward anything from the
# client straight to inet, so the only way from the client to inet is through the tunnel to vpn,
# whose own outbound reaches inet.
#
# How to use it:
#
#   world_name="leak matrix"            # messages start with it: "leak matrix: timed out ..."
#   world_prefix=qvlk$$-                # namespace names, unique to the run: qvlk123-client ...
#   world_helper_addr=127.0.0.1:7448    # where start_helper's helper listens in client
#   . "$root/scripts/lib/world.sh"      # sets root, build, qv and devservice (QV_BUILD)
#   world_need_root 77; world_need_tools ip curl; world_need_build
#   world_init qv-leak                  # the run's folder $world_work, and the one EXIT trap
#   world_build                         # namespaces, links, addresses, routes, resolv.conf
#   start_web "$inet_ip"; start_vpn_server; start_helper
#   connect_record "$world_work/connect.json" kill_switch=true
#   api POST /connect "$world_work/connect.json"
#
# Options, set before world_init:
#   world_net       the address plan's first two octets (10.200)
#   world_direct    refused (the default) or allowed: whether the router forwards the client's
#                   packets to inet itself, so that a leak would arrive there
#   world_ipv6      off or on: fd00:<second octet>:1::/64 on the client's link and :3::/64 on
#                   inet's, with default routes and forwarding
#   world_vpn_link  veth (the default) or wire: the vpn link is left to world_vpn_wire, a pair of
#                   TUN devices that delays and drops packets
#   world_mtu       the "mtu" of connect_record's record (1400)
#   world_helper_env  an array of VAR=VALUE settings for the helper's environment (a test hook)
#   world_helper_wrap an array: a command that runs the helper's command line given to it (a test
#                   hook, e.g. to mount something in the helper's own mount namespace first)
#
# On every way out (the trap is world_cleanup), the script's own world_on_exit runs first if it
# defines one, then the helper is stopped, what start_in started is stopped, whatever else is left
# in our namespaces is killed, the namespaces and their /etc/netns files go, the logs' tails are
# printed when the run failed, and $world_work is removed. Every wait is bounded; the functions
# die with "$world_name: ..." when one runs out. Nothing outside the namespaces and
# /etc/netns/<ours> is touched.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QV_BUILD:-$root/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
qv=$build/quorvantis
devservice=$build/quorvantis-devservice

world_name=${world_name:-world}
world_prefix=${world_prefix:?set world_prefix before sourcing world.sh}
world_helper_addr=${world_helper_addr:-}
world_net=${world_net:-10.200}
world_direct=${world_direct:-refused}
world_ipv6=${world_ipv6:-off}
world_vpn_link=${world_vpn_link:-veth}
world_mtu=${world_mtu:-1400}
[ -n "${world_helper_env+set}" ] || world_helper_env=()
[ -n "${world_helper_wrap+set}" ] || world_helper_wrap=()
world_work=
world_ns=()
world_pids=()
world_wire_pids=()
helper_pid=
helper_token=
vpn_port=443
failures=0

world_die() { echo "$world_name: $*" >&2; exit 1; }

# ---------------------------------------------------------------------------------------------
# What the run needs

# world_need_root [EXIT-STATUS] [HINT]: ends the run (77: skipped, for ctest) unless it is root's.
world_need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$world_name: needs root (network namespaces, a TUN device)${2:+; $2}" >&2
  exit "${1:-1}"
}

world_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || world_die "$tool is missing; run scripts/setup"
  done
}

# world_need_build [HINT]: the helper's and the server's binaries are built.
world_need_build() {
  local exe
  for exe in "$qv" "$devservice"; do
    [ -x "$exe" ] || world_die "$exe is missing; build first${1:+ $1}"
  done
}

# world_init TAG: the names and addresses of the world, the run's folder /tmp/TAG.XXXXXX, and the
# trap that takes everything down again.
world_init() {
  world_work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap world_cleanup EXIT
  trap 'exit 130' INT TERM

  ns_client=${world_prefix}client
  ns_router=${world_prefix}router
  ns_vpn=${world_prefix}vpn
  ns_inet=${world_prefix}inet
  client_ip=$world_net.1.2
  router_client_ip=$world_net.1.1
  vpn_ip=$world_net.2.2
  router_vpn_ip=$world_net.2.1
  inet_ip=$world_net.3.2
  router_inet_ip=$world_net.3.1
  local net6=fd00:${world_net#*.}
  client6=$net6:1::2
  router_client6=$net6:1::1
  inet6=$net6:3::2
  router_inet6=$net6:3::1
}

# ---------------------------------------------------------------------------------------------
# Namespaces and links

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# world_add_ns NAME: a namespace of the world (removed with it), its loopback up.
world_add_ns() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  world_ns+=("$1")
}

# world_link NS-A DEV-A ADDRESS-A NS-B DEV-B ADDRESS-B: a veth pair made inside the namespaces,
# so the host never holds either end; both ends addressed and up.
world_link() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# world_addr6 NS DEV ADDRESS/LEN: an IPv6 address, usable at once (no duplicate detection).
world_addr6() { ip -n "$1" addr add "$3" dev "$2" nodad; }

# world_resolv NS NAMESERVER: the namespace's resolv.conf (`ip netns exec` mounts it over
# /etc/resolv.conf inside the namespace).
world_resolv() {
  mkdir -p "/etc/netns/$1"
  printf '# resolv.conf of the %s client\nnameserver %s\noptions timeout:1 attempts:1\n' \
    "$world_name" "$2" >"/etc/netns/$1/resolv.conf"
}

world_build() {
  world_remove  # a previous run killed hard may have left ours behind
  local ns
  for ns in "$ns_client" "$ns_router" "$ns_vpn" "$ns_inet"; do world_add_ns "$ns"; done
  world_link "$ns_client" eth0 "$client_ip/24" "$ns_router" to-client "$router_client_ip/24"
  world_link "$ns_inet" eth0 "$inet_ip/24" "$ns_router" to-inet "$router_inet_ip/24"
  ip -n "$ns_client" route add default via "$router_client_ip"
  ip -n "$ns_inet" route add default via "$router_inet_ip"
  if [ "$world_vpn_link" = veth ]; then
    ip -n "$ns_vpn" link add eth0 type veth peer name to-vpn netns "$ns_router"
    world_vpn_addresses
  fi
  in_ns "$ns_router" sysctl -q -w net.ipv4.ip_forward=1
  if [ "$world_ipv6" = on ]; then
    world_addr6 "$ns_client" eth0 "$client6/64"
    world_addr6 "$ns_router" to-client "$router_client6/64"
    world_addr6 "$ns_inet" eth0 "$inet6/64"
    world_addr6 "$ns_router" to-inet "$router_inet6/64"
    ip -n "$ns_client" -6 route add default via "$router_client6"
    ip -n "$ns_inet" -6 route add default via "$router_inet6"
    in_ns "$ns_router" sysctl -q -w net.ipv6.conf.all.forwarding=1
  fi
  if [ "$world_direct" = refused ]; then
    ip -n "$ns_router" rule add from "$world_net.1.0/24" to "$world_net.3.0/24" prohibit priority 100
  fi
  world_resolv "$ns_client" "$router_client_ip"
}

# Addresses and routes of the vpn link, once eth0 in vpn and to-vpn in router exist.
world_vpn_addresses() {
  ip -n "$ns_vpn" addr add "$vpn_ip/24" dev eth0
  ip -n "$ns_router" addr add "$router_vpn_ip/24" dev to-vpn
  ip -n "$ns_vpn" link set eth0 up
  ip -n "$ns_router" link set to-vpn up
  ip -n "$ns_vpn" route add default via "$router_vpn_ip"
}

# world_vpn_wire DELAY-MS JITTER-MS LOSS-PERCENT [QUEUE]: the vpn link (world_vpn_link=wire) as a
# pair of TUN devices joined by bench/soak_wire.py, which delays and drops packets each way in user
# space (this kernel has no netem). The two ends hand packets over through Unix datagram sockets,
# whose queue holds 10 by default; QUEUE raises it for bursts. Sets world_wire_pids (vpn, router).
world_vpn_wire() {
  local ns wire=$root/bench/soak_wire.py
  if [ -n "${4:-}" ]; then
    for ns in "$ns_vpn" "$ns_router"; do in_ns "$ns" sysctl -q -w net.unix.max_dgram_qlen="$4"; done
  fi
  start_in "$ns_vpn" wire-vpn.log python3 -u "$wire" eth0 "$world_work/wire-vpn" \
    "$world_work/wire-router" "$1" "$2" "$3"
  start_in "$ns_router" wire-router.log python3 -u "$wire" to-vpn "$world_work/wire-router" \
    "$world_work/wire-vpn" "$1" "$2" "$3"
  # shellcheck disable=SC2034  # for the sourcing script (soak.sh signals the wire ends)
  world_wire_pids=("${world_pids[@]: -2}")
  wait_until 20 "the vpn link" grep -q "^up" "$world_work/wire-vpn.log"
  wait_until 20 "the vpn link" grep -q "^up" "$world_work/wire-router.log"
  world_vpn_addresses
}

# ---------------------------------------------------------------------------------------------
# Processes and waits

# wait_until SECONDS DESCRIPTION COMMAND...: every wait is bounded (by the clock, however long
# each try of COMMAND takes).
wait_until() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || world_die "timed out after ${limit}s waiting for $what"
    sleep 0.1
  done
}

# start_in NS LOG COMMAND...: a long-running process in a namespace, its output in
# $world_work/LOG; its pid is remembered, and it is stopped with the world.
start_in() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" >"$world_work/$log" 2>&1 &
  world_pids+=($!)
}

# Stops what start_in started, then everything else still in our namespaces (started by us too),
# and removes the namespaces and their /etc/netns files.
world_remove() {
  local ns pid
  for pid in "${world_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${world_pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  world_pids=()
  for ns in "${world_ns[@]}" "$ns_client" "$ns_router" "$ns_vpn" "$ns_inet"; do
    if ip netns list | grep -qw "^$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    fi
    rm -rf "/etc/netns/$ns"
  done
  world_ns=()
  rmdir /etc/netns 2>/dev/null || true
}

world_cleanup() {
  local status=$?
  set +e
  if declare -F world_on_exit >/dev/null; then world_on_exit; fi
  stop_helper
  world_remove
  if [ "$status" -ne 0 ] && [ -d "$world_work" ]; then
    echo "$world_name: failed; the logs follow" >&2
    for f in "$world_work"/*.log; do
      [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; }
    done
  fi
  rm -rf "$world_work"
  exit "$status"
}

# ---------------------------------------------------------------------------------------------
# Services

# world_page TEXT: the index page start_web serves.
world_page() { mkdir -p "$world_work/www"; printf '%s\n' "$1" >"$world_work/www/index.html"; }

# start_web ADDRESS [LOG]: a web server on port 80 of ADDRESS (IPv4 or IPv6) in inet, serving
# $world_work/www; its log has a line per request, starting with the peer's address.
start_web() {
  local addr=$1 url
  mkdir -p "$world_work/www"
  start_in "$ns_inet" "${2:-web.log}" python3 -m http.server 80 --bind "$addr" --directory "$world_work/www"
  case $addr in *:*) url="http://[$addr]/" ;; *) url="http://$addr/" ;; esac
  wait_until 20 "the web server on $addr" in_ns "$ns_inet" curl -s -o /dev/null --max-time 1 "$url"
}

# start_dns NS ADDRESS LOG [NAME=IP...]: dnsmasq on ADDRESS:53, answering each NAME (and the
# names below it) with IP, and nothing else; it logs every query with its asker.
start_dns() {
  local ns=$1 addr=$2 log=$3 map answers=()
  shift 3
  for map in "$@"; do answers+=("--address=/${map%%=*}/${map#*=}"); done
  start_in "$ns" "$log" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
    --user=root --port=53 --bind-interfaces --listen-address="$addr" --pid-file= \
    "${answers[@]}" --log-queries
  wait_until 20 "dnsmasq on $addr" in_ns "$ns" bash -c "exec 3<>/dev/tcp/$addr/53"
}

# start_udp_echo ADDRESS PORT [LOG]: a UDP echo in inet that writes down where each datagram came
# from ("from 10.200.2.2") before it answers.
start_udp_echo() {
  local log=${3:-echo.log}
  start_in "$ns_inet" "$log" python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("echoing", flush=True)
while True:
    data, peer = s.recvfrom(65535)
    print("from", peer[0], flush=True)
    s.sendto(data, peer)
' "$1" "$2"
  wait_until 20 "the UDP echo on $1:$2" grep -q "^echoing" "$world_work/$log"
}

# start_vpn_server [FLAG...]: the REALITY/VLESS server in vpn, with the devservice's extra flags
# (--request-wait-ms 1000, say); sets public_key, short_id, uuid.
start_vpn_server() {
  local keys private_key
  keys=$("$devservice" keygen)
  private_key=$(sed -n 's/^private_key: //p' <<<"$keys")
  public_key=$(sed -n 's/^public_key: //p' <<<"$keys")
  short_id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  uuid=$(cat /proc/sys/kernel/random/uuid)
  # The dest takes connections that fail REALITY authentication; the engine always
  # authenticates, so nothing needs to listen there.
  start_in "$ns_vpn" vpn.log "$devservice" reality --listen "$vpn_ip:$vpn_port" \
    --private-key "$private_key" --short-ids "$short_id" --dest "$inet_ip:8443" --uuid "$uuid" "$@"
  wait_until 20 "the REALITY server" grep -q "^listening " "$world_work/vpn.log"
}

# ---------------------------------------------------------------------------------------------
# The helper

# start_helper [GUI-PID]: the helper in client with a fresh token (helper_token, also in
# $world_work/token and, as a header line for curl, $world_work/header); it ends by itself when
# GUI-PID (default: this shell) is gone. Its state, crash journal included, stays in the run's
# folder, never the machine's.
start_helper() {
  local gui_pid=${1:-$$}
  helper_token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; printf '%s' "$helper_token" >"$world_work/token"
   printf 'X-Quorvantis-Token: %s\n' "$helper_token" >"$world_work/header")
  ip netns exec "$ns_client" env QUORVANTIS_STATE_DIR="$world_work/state" "${world_helper_env[@]}" \
    "${world_helper_wrap[@]}" "$qv" --helper --addr "$world_helper_addr" \
    --token-file "$world_work/token" --gui-pid "$gui_pid" >>"$world_work/helper.log" 2>&1 &
  helper_pid=$!
  wait_until 20 "the helper" api GET /ping
}

# stop_helper: /quit (which brings the tunnel down and puts routes and DNS back), then signals.
stop_helper() {
  [ -n "$helper_pid" ] || return 0
  if kill -0 "$helper_pid" 2>/dev/null; then
    # shellcheck disable=SC2046  # helper_url gives separate words, none with blanks
    in_ns "$ns_client" curl -s -o /dev/null --max-time 5 -X POST -H "@$world_work/header" \
      $(helper_url /quit) 2>/dev/null
    for _ in $(seq 50); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$helper_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$helper_pid" 2>/dev/null
  fi
  wait "$helper_pid" 2>/dev/null
  helper_pid=
  return 0
}

# kill_helper: the helper dies at once (kill -9), leaving whatever it had set up behind.
kill_helper() {
  kill -9 "$helper_pid"
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=
}

# helper_url PATH: curl's arguments for PATH at the helper, over its socket when
# world_helper_addr is "unix:SOCKET", else over TCP.
helper_url() {
  case $world_helper_addr in
    unix:*) echo "--unix-socket ${world_helper_addr#unix:} http://localhost$1" ;;
    *) echo "http://$world_helper_addr$1" ;;
  esac
}

# api METHOD PATH [BODY-FILE]: one request to the helper; prints the body (also left in
# $world_work/answer), fails on a non-2xx.
api() {
  local method=$1 path=$2 body=${3:-}
  local args=(-sS --max-time 60 -X "$method" -H "@$world_work/header" -o "$world_work/answer"
              -w '%{http_code}')
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "@$body")
  local code
  # shellcheck disable=SC2046  # helper_url gives separate words, none with blanks
  code=$(in_ns "$ns_client" curl "${args[@]}" $(helper_url "$path")) || return 1
  cat "$world_work/answer"
  [ "${code:0:1}" = 2 ] || { echo "(HTTP $code)" >&2; return 1; }
}

# connect_record FILE [KEY=JSON-VALUE...]: the connect record for the world's server (DNS from
# inet, MTU world_mtu), with the given keys set or replaced: host='"vpn.test"' kill_switch=true.
connect_record() {
  local out=$1
  shift
  python3 - "$vpn_ip" "$vpn_port" "$uuid" "$public_key" "$short_id" "$world_mtu" "$inet_ip" "$@" \
    >"$out" <<'EOF'
import json, sys
host, port, uuid, key, sid, mtu, dns = sys.argv[1:8]
r = {"host": host, "port": int(port), "uuid": uuid, "public_key": key, "short_id": sid,
     "server_name": "www.demo.test", "mtu": int(mtu), "dns": [dns], "ad_block": False}
for kv in sys.argv[8:]:
    k, v = kv.split("=", 1)
    r[k] = json.loads(v)
print(json.dumps(r, separators=(",", ":")))
EOF
}

# ---------------------------------------------------------------------------------------------
# Checks and probes

# check DESCRIPTION COMMAND...: one line "ok   ..." or "FAIL ..."; failures counts the latter.
# A script that narrates to a person sets world_check_marks=1: "  ✓ ..." or "  ✗ ..." instead,
# in the colours $green, $red and $off when it sets them.
check() {
  local what=$1; shift
  if "$@"; then
    if [ "${world_check_marks:-0}" = 1 ]; then printf '  %s✓%s %s\n' "${green:-}" "${off:-}" "$what"
    else printf 'ok   %s\n' "$what"; fi
  else
    failures=$((failures + 1))
    if [ "${world_check_marks:-0}" = 1 ]; then printf '  %s✗ %s%s\n' "${red:-}" "$what" "${off:-}"
    else printf 'FAIL %s\n' "$what"; fi
  fi
}

# The client's network state that connect changes and disconnect must put back: routes and rules
# of both families, addresses, links, firewall and resolv.conf.
client_snapshot() {
  local fam
  for fam in -4 -6; do
    # Sorted: a link that went down and up lists its routes after those of the other links.
    echo "## routes $fam"
    ip -n "$ns_client" "$fam" route show table all | grep -v '^local \|^multicast \|^ff00::/8 ' | sort || true
    echo "## rules $fam"; ip -n "$ns_client" "$fam" rule show
  done
  echo "## addresses"; ip -n "$ns_client" -o addr show | grep -v ' fe80::'
  echo "## links"; ip -n "$ns_client" -o link show | sed 's/ qlen [0-9]*//'
  echo "## firewall"; in_ns "$ns_client" nft list ruleset
  echo "## resolv.conf"; cat "/etc/netns/$ns_client/resolv.conf"
}

# router_packets TABLE COUNTER: the packets a named nftables counter of the router's inet TABLE
# has seen.
router_packets() {
  in_ns "$ns_router" nft list counter inet "$1" "$2" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# dns_ask NS SERVER NAME [SECONDS]: one A query for NAME over UDP from NS; succeeds when an
# answer comes back in time (2 s), and prints its first address (nothing when it has none).
dns_ask() {
  in_ns "$1" python3 -c '
import socket, struct, sys
q = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in sys.argv[2].split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(float(sys.argv[3]))
try:
    s.sendto(q, (sys.argv[1], 53))
    a = s.recvfrom(2048)[0]
except OSError:
    sys.exit(1)
if a[:2] != q[:2]:
    sys.exit(1)
print(socket.inet_ntoa(a[-4:]) if a[7] > 0 else "")
' "$2" "$3" "${4:-2}"
}
