#!/usr/bin/env bash
# Runs the controller's world test (app_world_test) inside a small world of network namespaces:
#
#   client 10.201.1.2 ── 10.201.1.1 router 10.201.2.1 ── 10.201.2.2 vpn   (REALITY/VLESS server :443)
#                                          10.201.3.1 ── 10.201.3.2 inet  (web server :80)
#
# The router refuses the client's direct way to inet, so a page from inet reaches the client only
# through the tunnel. The test binary runs in the client namespace (with that namespace's own
# resolv.conf); the control-plane service and the helper it installs run there too. Everything
# started in the namespaces is killed and the namespaces are removed on every way out.
#
#   app_world.sh TEST-BINARY QUORVANTIS-BINARY DEVSERVICE-BINARY [gtest arguments]
#
# Exits 77 (skipped) when not run as root.
set -euo pipefail

test_bin=$1 qv=$2 devservice=$3
shift 3

if [ "$(id -u)" -ne 0 ]; then
  echo "app_world: needs root (network namespaces, a TUN device)" >&2
  exit 77
fi
for tool in ip curl python3 setsid; do
  command -v "$tool" >/dev/null || { echo "app_world: $tool is missing; run scripts/setup" >&2; exit 1; }
done

prefix=qva$$-
ns_client=${prefix}client ns_router=${prefix}router ns_vpn=${prefix}vpn ns_inet=${prefix}inet
all_ns=("$ns_client" "$ns_router" "$ns_vpn" "$ns_inet")
work=$(mktemp -d /tmp/qv-app-world.XXXXXX)

remove_world() {
  local ns pid
  for ns in "${all_ns[@]}"; do
    if ip netns list | grep -qw "^$ns"; then
      # Everything still running in our namespaces was started by this run (the helper included).
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  rmdir /etc/netns 2>/dev/null || true
}

cleanup() {
  local status=$?
  set +e
  remove_world
  if [ "$status" -ne 0 ]; then
    for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 30 "$f" >&2; }; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_until() {  # wait_until SECONDS WHAT COMMAND...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "app_world: timed out waiting for $what" >&2
  return 1
}

for ns in "${all_ns[@]}"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$ns_client" link add eth0 type veth peer name to-client netns "$ns_router"
ip -n "$ns_vpn" link add eth0 type veth peer name to-vpn netns "$ns_router"
ip -n "$ns_inet" link add eth0 type veth peer name to-inet netns "$ns_router"
ip -n "$ns_client" addr add 10.201.1.2/24 dev eth0
ip -n "$ns_vpn" addr add 10.201.2.2/24 dev eth0
ip -n "$ns_inet" addr add 10.201.3.2/24 dev eth0
ip -n "$ns_router" addr add 10.201.1.1/24 dev to-client
ip -n "$ns_router" addr add 10.201.2.1/24 dev to-vpn
ip -n "$ns_router" addr add 10.201.3.1/24 dev to-inet
for ns in "$ns_client" "$ns_vpn" "$ns_inet"; do ip -n "$ns" link set eth0 up; done
for dev in to-client to-vpn to-inet; do ip -n "$ns_router" link set "$dev" up; done
ip -n "$ns_client" route add default via 10.201.1.1
ip -n "$ns_vpn" route add default via 10.201.2.1
ip -n "$ns_inet" route add default via 10.201.3.1
ip netns exec "$ns_router" sysctl -q -w net.ipv4.ip_forward=1
ip -n "$ns_router" rule add from 10.201.1.0/24 to 10.201.3.0/24 prohibit priority 100
mkdir -p "/etc/netns/$ns_client"
printf 'nameserver 10.201.1.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns_client/resolv.conf"

mkdir -p "$work/www"
echo "page of the app world test" >"$work/www/index.html"
ip netns exec "$ns_inet" python3 -m http.server 80 --bind 10.201.3.2 --directory "$work/www" \
  >"$work/web.log" 2>&1 &
disown $!  # ended with the namespaces, without a job report
wait_until 20 "the web server" ip netns exec "$ns_inet" curl -s -o /dev/null --max-time 1 http://10.201.3.2/

keys=$("$devservice" keygen)
private_key=$(sed -n 's/^private_key: //p' <<<"$keys")
public_key=$(sed -n 's/^public_key: //p' <<<"$keys")
short_id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
uuid=$(cat /proc/sys/kernel/random/uuid)
ip netns exec "$ns_vpn" "$devservice" reality --listen 10.201.2.2:443 --private-key "$private_key" \
  --short-ids "$short_id" --dest 10.201.3.2:8443 --uuid "$uuid" >"$work/vpn.log" 2>&1 &
disown $!
wait_until 20 "the REALITY server" grep -q "^listening " "$work/vpn.log"

set +e
# Whatever the test sets for itself, nothing run in the world uses the machine's state folder.
ip netns exec "$ns_client" env QUORVANTIS_STATE_DIR="$work/state" \
  QV_WORLD=1 QV_BINARY="$qv" QV_VPN_HOST=10.201.2.2 QV_VPN_PORT=443 \
  QV_VPN_UUID="$uuid" QV_VPN_PUBLIC_KEY="$public_key" QV_VPN_SHORT_ID="$short_id" \
  QV_WEB_URL=http://10.201.3.2/ QV_WEB_TEXT="page of the app world test" \
  QV_BLACK_HOLE=10.201.2.77 QV_RESOLV_CONF="/etc/netns/$ns_client/resolv.conf" \
  timeout 400 "$test_bin" "$@"
status=$?
set -e
exit "$status"
