#!/usr/bin/env bash
# Apps outside the tunnel, with the real helper in the namespace world: a program started with
# `quorvantis --outside --` by a user reaches inet from the client's own address and resolves
# names through the local network's resolver, while a program started as usual goes through the
# server; a child of the outside program is outside too; not one packet of the outside programs
# enters the tunnel device, from their first on. With the kill switch on and the helper (and so
# its engine) killed, the outside program still works and a normal one gets nothing; the next
# helper, like a disconnect, leaves no group, no rule, no table behind.
#
# The helper's group is made below a parent group of this run's own in the cgroup v2 hierarchy,
# removed at the end; the machine's other groups are never touched.
set -uo pipefail

world_name="outside world"
world_prefix=qvout$$-
world_direct=allowed   # so that a packet that leaves beside the tunnel arrives at inet
# shellcheck source=../../scripts/lib/world.sh
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/world.sh"
world_need_root 77
world_need_tools ip curl nft dnsmasq python3 setpriv
world_need_build

cg2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
[ -n "$cg2" ] || { echo "$world_name: no cgroup v2 hierarchy mounted; skipped" >&2; exit 77; }
cg_parent=qv-outside-test-$$
group=$cg2/$cg_parent/quorvantis-outside

world_on_exit() {
  # Whatever is still in our groups goes back to the root group before they go.
  local d pid
  for d in "$group" "$cg2/$cg_parent"; do
    [ -d "$d" ] || continue
    while read -r pid; do echo "$pid" >"$cg2/cgroup.procs" 2>/dev/null; done <"$d/cgroup.procs"
    rmdir "$d" 2>/dev/null
  done
}

world_init qv-outside
chmod 0755 "$world_work"  # the user who starts programs reads its preferences below it
mkdir "$cg2/$cg_parent"
world_helper_addr=unix:$world_work/run/helper.sock
world_helper_env=(QUORVANTIS_CGROUP_PARENT="$cg_parent")
# `ip netns exec` gives the helper a /sys of the namespace's own, without the cgroup hierarchy:
# mounted again in its mount namespace (a private one), it is the same hierarchy.
# shellcheck disable=SC2016  # expanded by the inner shell
world_helper_wrap=(bash -c 'mount -t cgroup2 none /sys/fs/cgroup && exec "$@"' helper)
world_build

world_page "the outside world"
start_web "$inet_ip"
# The local network's resolver (what the client's resolv.conf names) and the one the tunnel's DNS
# reaches through the server; both know web.test.
start_dns "$ns_router" "$router_client_ip" lan-dns.log web.test="$inet_ip"
start_dns "$ns_inet" "$inet_ip" inet-dns.log web.test="$inet_ip"
start_vpn_server
start_helper

# The user's preferences carry the helper's token, as the GUI keeps it.
user_cfg=$world_work/user
mkdir -p "$user_cfg/Quorvantis"
printf '{\n  "helper_token": "%s"\n}' "$helper_token" >"$user_cfg/Quorvantis/prefs.json"
chown -R 65534:65534 "$user_cfg"
chmod 0700 "$user_cfg"

# as_user COMMAND...: COMMAND in the client as the user "nobody", with the user's environment.
as_user() {
  in_ns "$ns_client" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$user_cfg" XDG_CONFIG_HOME="$user_cfg" \
    QUORVANTIS_RUN_DIR="$world_work/run" "$@"
}
# Who the web server saw for the last request.
last_peer() { tail -n 1 "$world_work/web.log" | cut -d' ' -f1; }
fetch() { curl -s --max-time 5 http://web.test/ | grep -q "the outside world"; }
outside() { as_user "$qv" --outside -- "$@"; }

before=$(client_snapshot)

# -- Not connected: the program simply starts.
check "not connected: the outside program starts and works as usual" \
  outside bash -c "$(declare -f fetch); fetch"

# -- Connected, kill switch off.
connect_record "$world_work/connect.json"
api POST /connect "$world_work/connect.json" >/dev/null || world_die "connect failed"
tun=$(in_ns "$ns_client" ip -o link show | sed -n 's/^[0-9]*: \(utun[0-9]*\).*/\1/p' | head -n1)
[ -n "$tun" ] || world_die "no tunnel device"
check "connected: the helper made the group" test -d "$group"

# Counts every packet a socket of the group sends into the tunnel device, from now on: its
# connection is tagged where the socket is known (output) and counted where the device a packet
# goes out on is final (postrouting). nft finds groups below /sys/fs/cgroup, which
# `ip netns exec` leaves without the hierarchy).
# shellcheck disable=SC2016  # expanded by the inner shell
in_ns "$ns_client" bash -c 'mount -t cgroup2 none /sys/fs/cgroup && exec nft -f -' <<NFT
table inet qvtest {
  counter intun {}
  chain tag {
    type filter hook output priority 10; policy accept;
    socket cgroupv2 level 2 "$cg_parent/quorvantis-outside" ct mark set 0x7174
  }
  chain out {
    type filter hook postrouting priority 10; policy accept;
    oifname "$tun" ct mark 0x7174 counter name intun
  }
}
NFT
into_tun() { in_ns "$ns_client" nft list counter inet qvtest intun | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

check "connected: a normal program gets the page through the server" as_user bash -c "$(declare -f fetch); fetch"
check "connected: the web server saw the VPN server" test "$(last_peer)" = "$vpn_ip"
lan_before=$(grep -c "query\[A\] web.test from $client_ip" "$world_work/lan-dns.log")
check "connected: the outside program gets the page by name" outside curl -s --max-time 5 -o /dev/null http://web.test/
check "connected: the web server saw the client's own address" test "$(last_peer)" = "$client_ip"
lan_after=$(grep -c "query\[A\] web.test from $client_ip" "$world_work/lan-dns.log")
check "connected: the outside program's name went to the local network's resolver" \
  test "$lan_after" -gt "$lan_before"
check "connected: a child of the outside program is outside too" \
  outside bash -c "$(declare -f fetch); bash -c 'curl -s --max-time 5 -o /dev/null http://web.test/'"
check "connected: the child's request came from the client's own address" test "$(last_peer)" = "$client_ip"
in_tun=$(into_tun)
check "connected: not one packet of the outside programs entered the tunnel ($in_tun)" test "$in_tun" = 0
# The helper takes the process from the socket; a number in the body names no one.
as_user curl -s --max-time 5 --unix-socket "$world_work/run/helper.sock" \
  -H "X-Quorvantis-Token: $helper_token" -d '{"pid":1}' -o /dev/null http://localhost/outside
check "connected: a process number in the request's body is not taken" \
  bash -c "! grep -qx 1 '$group/cgroup.procs'"
no_token() {
  as_user curl -s --max-time 5 --unix-socket "$world_work/run/helper.sock" -X POST -o /dev/null \
    -w '%{http_code}' http://localhost/outside | grep -qx 403
}
check "connected: without the token nothing is admitted" no_token

# Roaming: the default route moves to another gateway on the link; the outside table follows it.
second_gw=$world_net.1.254
ip -n "$ns_router" addr add "$second_gw/24" dev to-client
ip -n "$ns_client" route replace default via "$second_gw"
outside_default() { ip -n "$ns_client" -4 route show table 20812 | grep -q "^default via $second_gw dev eth0"; }
wait_until 20 "the outside table to follow the new gateway" outside_default
check "roaming: the outside apps' table follows the new default gateway" outside_default
check "roaming: the outside program still gets the page" outside curl -s --max-time 5 -o /dev/null http://web.test/
check "roaming: from the client's own address" test "$(last_peer)" = "$client_ip"
ip -n "$ns_client" route replace default via "$router_client_ip"
wait_until 20 "the outside table to come back" bash -c \
  "ip -n '$ns_client' -4 route show table 20812 | grep -q '^default via $router_client_ip dev eth0'"
ip -n "$ns_router" addr del "$second_gw/24" dev to-client

# A program started outside that is still running at disconnect goes back to the parent group.
outside sleep 60 &
sleeper_job=$!
wait_until 10 "the sleeper in the group" grep -q . "$group/cgroup.procs"
sleeper=$(head -n 1 "$group/cgroup.procs")
in_ns "$ns_client" nft delete table inet qvtest
api POST /disconnect >/dev/null
check "disconnect: no group is left" test ! -d "$group"
check "disconnect: the running outside program is still there" kill -0 "$sleeper"
kill "$sleeper" 2>/dev/null; wait "$sleeper_job" 2>/dev/null
check "disconnect: the client equals the snapshot from before (rules, routes, firewall)" \
  test "$(client_snapshot)" = "$before"

# -- Kill switch on, then the helper killed: the engine is gone, the firewall stays.
connect_record "$world_work/connect-ks.json" kill_switch=true allow_lan=true
api POST /connect "$world_work/connect-ks.json" >/dev/null || world_die "connect with the kill switch failed"
check "kill switch on: the outside program gets the page by name" \
  outside curl -s --max-time 5 -o /dev/null http://web.test/
check "kill switch on: the web server saw the client's own address" test "$(last_peer)" = "$client_ip"
# An outside program already running when the helper dies, waiting for the word to go.
outside bash -c "until [ -e '$user_cfg/go' ]; do sleep 0.1; done
  curl -s --max-time 5 -o /dev/null http://$inet_ip/ && touch '$user_cfg/outside-ok'" &
waiter=$!
wait_until 10 "the waiting program in the group" grep -q . "$group/cgroup.procs"
kill_helper
check "kill switch on, helper killed: a normal program gets nothing" \
  bash -c "! as_user curl -s --max-time 3 -o /dev/null http://$inet_ip/"
as_user touch "$user_cfg/go"
wait "$waiter"
check "kill switch on, helper killed: the outside program still works" test -e "$user_cfg/outside-ok"
start_helper
wait_until 20 "the journal's revert" test ! -d "$group"
check "helper started again: no group is left" test ! -d "$group"
check "helper started again: the client equals the snapshot from before" \
  test "$(client_snapshot)" = "$before"

[ "$failures" -eq 0 ] || { echo "$world_name: $failures check(s) failed" >&2; exit 1; }
echo "$world_name: every check passed"
