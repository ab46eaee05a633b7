# The demo's world of network namespaces, for scripts that source this file:
#
#   client 10.200.1.2 ── 10.200.1.1 router 10.200.2.1 ── 10.200.2.2 vpn   (REALITY/VLESS server)
#                                          10.200.3.1 ── 10.200.3.2 inet  (whatever the script runs)
#
# The router refuses to forward anything from the client straight to inet, so the only way from
# the client to inet is through the tunnel to vpn, whose own outbound reaches inet.
#
# Before sourcing, set: world_prefix (namespace name prefix, unique to the run), world_work (the
# run's temporary folder, for logs, the token and answers), world_helper_addr (the helper's
# loopback address in the client namespace); world_vpn_link=own to make the vpn link yourself (two
# devices, eth0 in vpn and to-vpn in router, then world_vpn_addresses). The functions die with "$world_name: ..." when a
# bounded wait runs out. Nothing outside the namespaces and /etc/netns/<ours> is touched.

world_name=${world_name:-world}
ns_client=${world_prefix}client
ns_router=${world_prefix}router
ns_vpn=${world_prefix}vpn
ns_inet=${world_prefix}inet
world_ns=("$ns_client" "$ns_router" "$ns_vpn" "$ns_inet")

client_ip=10.200.1.2
router_client_ip=10.200.1.1
vpn_ip=10.200.2.2
router_vpn_ip=10.200.2.1
inet_ip=10.200.3.2
router_inet_ip=10.200.3.1
vpn_port=443

world_pids=()
helper_pid=

world_die() { echo "$world_name: $*" >&2; exit 1; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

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

# start_in NS LOG COMMAND...: a long-running process in a namespace; its pid is remembered.
start_in() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" >"$world_work/$log" 2>&1 &
  world_pids+=($!)
}

world_build() {
  world_remove  # a previous run killed hard may have left ours behind
  local ns dev
  for ns in "${world_ns[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # veth pairs are made inside the namespaces, so the host never holds either end.
  ip -n "$ns_client" link add eth0 type veth peer name to-client netns "$ns_router"
  ip -n "$ns_inet" link add eth0 type veth peer name to-inet netns "$ns_router"
  ip -n "$ns_client" addr add "$client_ip/24" dev eth0
  ip -n "$ns_inet" addr add "$inet_ip/24" dev eth0
  ip -n "$ns_router" addr add "$router_client_ip/24" dev to-client
  ip -n "$ns_router" addr add "$router_inet_ip/24" dev to-inet
  for ns in "$ns_client" "$ns_inet"; do ip -n "$ns" link set eth0 up; done
  for dev in to-client to-inet; do ip -n "$ns_router" link set "$dev" up; done
  ip -n "$ns_client" route add default via "$router_client_ip"
  ip -n "$ns_inet" route add default via "$router_inet_ip"
  if [ "${world_vpn_link:-veth}" != own ]; then
    ip -n "$ns_vpn" link add eth0 type veth peer name to-vpn netns "$ns_router"
    world_vpn_addresses
  fi
  in_ns "$ns_router" sysctl -q -w net.ipv4.ip_forward=1
  ip -n "$ns_router" rule add from 10.200.1.0/24 to 10.200.3.0/24 prohibit priority 100
  # `ip netns exec` mounts this file over /etc/resolv.conf inside the namespace.
  mkdir -p "/etc/netns/$ns_client"
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$router_client_ip" \
    >"/etc/netns/$ns_client/resolv.conf"
}

# Addresses and routes of the vpn link, once eth0 in vpn and to-vpn in router exist.
world_vpn_addresses() {
  ip -n "$ns_vpn" addr add "$vpn_ip/24" dev eth0
  ip -n "$ns_router" addr add "$router_vpn_ip/24" dev to-vpn
  ip -n "$ns_vpn" link set eth0 up
  ip -n "$ns_router" link set to-vpn up
  ip -n "$ns_vpn" route add default via "$router_vpn_ip"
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
  for ns in "${world_ns[@]}"; do
    if ip netns list | grep -qw "^$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    fi
    rm -rf "/etc/netns/$ns"
  done
  rmdir /etc/netns 2>/dev/null || true
}

# start_vpn_server DEVSERVICE: the REALITY/VLESS server in vpn; sets public_key, short_id, uuid.
start_vpn_server() {
  local devservice=$1 keys private_key
  keys=$("$devservice" keygen)
  private_key=$(sed -n 's/^private_key: //p' <<<"$keys")
  public_key=$(sed -n 's/^public_key: //p' <<<"$keys")
  short_id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  uuid=$(cat /proc/sys/kernel/random/uuid)
  # The dest takes connections that fail REALITY authentication; the engine always
  # authenticates, so nothing needs to listen there.
  start_in "$ns_vpn" vpn.log "$devservice" reality --listen "$vpn_ip:$vpn_port" \
    --private-key "$private_key" --short-ids "$short_id" --dest "$inet_ip:8443" --uuid "$uuid"
  wait_until 20 "the REALITY server" grep -q "^listening " "$world_work/vpn.log"
}

# start_helper QUORVANTIS [GUI-PID]: the helper in client with a fresh token file; it ends by
# itself when GUI-PID (default: this shell) is gone. Its crash journal stays in the run's folder.
start_helper() {
  local qv=$1 gui_pid=${2:-$$} token
  token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; printf '%s' "$token" >"$world_work/token"
   printf 'X-Quorvantis-Token: %s\n' "$token" >"$world_work/header")
  ip netns exec "$ns_client" env QUORVANTIS_STATE_DIR="$world_work/state" \
    "$qv" --helper --addr "$world_helper_addr" \
    --token-file "$world_work/token" --gui-pid "$gui_pid" >>"$world_work/helper.log" 2>&1 &
  helper_pid=$!
  wait_until 20 "the helper" api GET /ping
}

# stop_helper: /quit (which brings the tunnel down and puts routes and DNS back), then signals.
stop_helper() {
  [ -n "$helper_pid" ] || return 0
  if kill -0 "$helper_pid" 2>/dev/null; then
    api POST /quit >/dev/null 2>&1
    for _ in $(seq 50); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$helper_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$helper_pid" 2>/dev/null
  fi
  wait "$helper_pid" 2>/dev/null
  helper_pid=
  return 0
}

# api METHOD PATH [BODY-FILE]: one request to the helper; prints the body, fails on a non-2xx.
api() {
  local method=$1 path=$2 body=${3:-}
  local args=(-sS --max-time 60 -X "$method" -H "@$world_work/header" -o "$world_work/answer"
              -w '%{http_code}')
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "@$body")
  local code
  code=$(in_ns "$ns_client" curl "${args[@]}" "http://$world_helper_addr$path") || return 1
  cat "$world_work/answer"
  [ "${code:0:1}" = 2 ] || { echo "(HTTP $code)" >&2; return 1; }
}

# connect_record FILE [MTU]: the connect record for the world's server, DNS from inet.
connect_record() {
  printf '{"host":"%s","port":%s,"uuid":"%s","public_key":"%s","short_id":"%s","server_name":"www.demo.test","mtu":%s,"dns":["%s"],"ad_block":false}\n' \
    "$vpn_ip" "$vpn_port" "$uuid" "$public_key" "$short_id" "${2:-1400}" "$inet_ip" >"$1"
}
