# shellcheck shell=bash
# Its variables (work, host_py, the namespaces and addresses) come from scripts/demo and
# scripts/lib/world.sh, which are sourced before it.
# shellcheck disable=SC2154
# The tray indicator and the desktop notices against the real helper, in the demo's world. Sourced
# by scripts/demo_gui.sh after scripts/tray_session.sh; uses its world, helpers and variables.
# Runs with the window hidden (closed), so nothing is told by the window in front: the icon
# follows the helper's state and health, a silent server is told once as a notice on the session
# bus and its return once more, and the menu's Disconnect and Connect drive the real helper.

notices() { tray_ask notices | grep -c . || true; }
notices_are() { [ "$(notices)" -eq "$1" ]; }
last_notice() { tray_ask notices | tail -n 1; }

gui_tray() {
  say "  the tray: its icon and menu follow the helper; a silent server is told on the desktop"
  check "the indicator is registered with the tray host" tray_registered
  check "the icon says protected" eventually 10 tray_icon_is quorvantis-protected
  local menu
  menu=$(tray_ask menu | cut -f2 | tr '\n' ';')
  check "the menu: state, Disconnect, the server, Show window, Quit ($menu)" \
    grep -qE '^(Protected|Защищено);(Disconnect|Отключиться);(Server|Сервер): Demo VPN;' <<<"$menu"
  tray_ask popup open >/dev/null && sleep 0.5
  shot 05b-tray-menu-protected
  tray_ask popup close >/dev/null
  check "no notice while all is well" notices_are 0

  # The server goes silent for longer than the notices' grace, with apps trying all the while.
  ip -n "$ns_router" route add blackhole "$vpn_ip/32"
  ( trap - EXIT; set +e
    while :; do in_ns "$ns_client" curl -s -o /dev/null --max-time 3 "http://$web_name/"; sleep 1; done ) \
    >/dev/null 2>&1 &
  local traffic=$!
  check "a silent server: the icon says not working" eventually 25 tray_icon_is quorvantis-trouble
  check "and after its grace one notice says so" eventually 25 notices_are 1
  note "  notice: $(last_notice)"
  local all
  all=$(tray_ask notices)
  check "the notice names the cause" grep -qE 'server is not answering|Сервер не отвечает' <<<"$all"
  tray_ask popup open >/dev/null && sleep 0.5
  shot 05c-tray-menu-server-silent
  tray_ask popup close >/dev/null
  ip -n "$ns_router" route del blackhole "$vpn_ip/32"
  check "the server back: the icon says protected again" eventually 25 tray_icon_is quorvantis-protected
  kill "$traffic" 2>/dev/null
  wait "$traffic" 2>/dev/null || true
  check "and one more notice says it works again" eventually 10 notices_are 2
  note "  notice: $(last_notice)"
  all=$(tray_ask notices)
  check "the second notice replaces the first" grep -q '"replaces_id": [1-9]' <<<"$(tail -n 1 <<<"$all")"

  # The menu drives the real helper.
  local off on
  off=$(tray_ask menu | cut -f2 | grep -xE 'Disconnect|Отключиться')
  tray_ask click "$off" >/dev/null
  check "the menu's Disconnect takes the tunnel down" eventually 20 tunnel_down
  check "the icon says disconnected" eventually 10 tray_icon_is quorvantis-disconnected
  check "a disconnect asked for is no drop: no notice" notices_are 2
  on=$(tray_ask menu | cut -f2 | grep -xE 'Connect|Подключиться')
  tray_ask click "$on" >/dev/null
  check "the menu's Connect brings it up again" eventually 60 tunnel_up
  check "the icon says protected" eventually 10 tray_icon_is quorvantis-protected
  local page
  page=$(in_ns "$ns_client" curl -sS --max-time 20 "http://$web_name/" 2>&1) || true
  check "a page comes through the tunnel the tray brought up" grep -q "Hello from $web_name" <<<"$page"
}
