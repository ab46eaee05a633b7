#!/usr/bin/env bash
# Runs the controller's world test (app_world_test) inside the world of network namespaces of
# scripts/lib/world.sh, on its own address plan:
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

test_bin=$1
shift

world_name=app_world
world_prefix=qva$$-
world_net=10.201
# shellcheck source=../../scripts/lib/world.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/world.sh"
qv=$1 devservice=$2
shift 2

world_need_root 77
world_need_tools ip curl python3 setsid
world_init qv-app-world
world_build
web_text="page of the app world test"
world_page "$web_text"
start_web "$inet_ip"
start_vpn_server

set +e
# Whatever the test sets for itself, nothing run in the world uses the machine's state folder.
in_ns "$ns_client" env QUORVANTIS_STATE_DIR="$world_work/state" \
  QV_WORLD=1 QV_BINARY="$qv" QV_VPN_HOST="$vpn_ip" QV_VPN_PORT="$vpn_port" \
  QV_VPN_UUID="$uuid" QV_VPN_PUBLIC_KEY="$public_key" QV_VPN_SHORT_ID="$short_id" \
  QV_WEB_URL="http://$inet_ip/" QV_WEB_TEXT="$web_text" \
  QV_BLACK_HOLE="$world_net.2.77" QV_RESOLV_CONF="/etc/netns/$ns_client/resolv.conf" \
  timeout 400 "$test_bin" "$@"
status=$?
set -e
exit "$status"
