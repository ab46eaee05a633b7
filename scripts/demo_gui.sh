# shellcheck shell=bash
# Its variables (work, qv, build, the namespaces and addresses, the server's keys) come from
# scripts/demo and scripts/lib/world.sh, which are sourced before it.
# shellcheck disable=SC2154
# The app in the demo's world: the control-plane API (quorvantis-devservice api) in the vpn
# namespace beside the REALITY server, and the real `quorvantis` window in the client namespace.
# Sourced by scripts/demo, whose world (scripts/lib/world.sh), helpers (check, step, note,
# start_in, in_ns, wait_until, eventually) and variables it uses.
#
# The window runs in a mount namespace of its own (the one `ip netns exec` makes) with empty
# folders over /var/lib, /var/log, /usr/local and /usr/share/polkit-1, so the helper it installs
# keeps its token, process id, log, root-owned copy and installer action inside the run, and its
# own preferences, runtime folder and browser data under $work. /run is a folder of the run's
# ($work/gui-runroot, the same for every start of the window): the helper's control socket
# (/run/quorvantis/helper.sock) stays inside the run, where the script reaches it too, and
# /run/systemd is not there: on a machine run by systemd the installer would otherwise write a unit
# into the machine's /etc/systemd/system and have systemd start the helper outside the run's
# namespaces, with the machine's own state folder; without it the helper runs detached inside the
# run.

api_name=api.demo.test
api_port=8443
gui_pid=

# A throw-away CA and a certificate for the API's name; the window trusts the CA through
# QUORVANTIS_CA_FILE, and finds the name through the client namespace's own hosts file.
start_api_service() {
  (
    cd "$work" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj /CN=demo-ca -keyout ca.key -out ca.crt
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$api_name" \
      -keyout api.key -out api.csr
    printf 'subjectAltName=DNS:%s\n' "$api_name" >api.ext
    openssl x509 -req -in api.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
      -extfile api.ext -out api.crt
  ) >"$work/openssl.log" 2>&1 || world_die "could not make the API's certificate"
  printf '127.0.0.1 localhost\n%s %s\n' "$vpn_ip" "$api_name" >"/etc/netns/$ns_client/hosts"
  python3 - "$work/api.json" <<PY
import json, sys
data = {
    "config": {"min_version": "0.1", "notice": "", "tunnel_mtu": 1400, "dns_servers": ["$inet_ip"],
               "control_hosts": [], "control_ips": [], "desktop_version": "0.23"},
    "servers": [{"id": 1, "name": "Demo VPN", "country": "Netherlands", "flag": "\U0001F1F3\U0001F1F1",
                 "is_default": True, "online": True, "host": "$vpn_ip", "port": $vpn_port,
                 "uuid": "$uuid", "public_key": "$public_key", "short_id": "$short_id",
                 "server_name": "$web_name"}],
    "download": "missing-update.dmg",
    "admin_reply": "Спасибо, мы получили ваше сообщение.",
    "reply_after_seconds": 3,
}
json.dump(data, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
  start_in "$ns_vpn" api.log "$devservice" api --listen "$vpn_ip:$api_port" \
    --cert "$work/api.crt" --key "$work/api.key" --data "$work/api.json"
  wait_until 20 "the control-plane API" grep -q "^listening " "$work/api.log"
}

# start_gui LOG: the window in the client namespace, on $DISPLAY. The inner shell expands "$0"
# itself: the executable, passed as its argument.
# shellcheck disable=SC2016
start_gui() {
  local log=$1
  mkdir -p "$work/gui-run" "$work/gui-home" "$work/gui-runroot"
  chmod 700 "$work/gui-run"
  chmod 755 "$work/gui-runroot"
  ip netns exec "$ns_client" env \
    DISPLAY="$DISPLAY" HOME="$work/gui-home" XDG_RUNTIME_DIR="$work/gui-run" \
    XDG_CONFIG_HOME="$work/gui-home/config" XDG_DATA_HOME="$work/gui-home/data" \
    XDG_CACHE_HOME="$work/gui-home/cache" \
    QUORVANTIS_API_HOST="$api_name:$api_port" QUORVANTIS_CA_FILE="$work/ca.crt" \
    QUORVANTIS_API_PIN="$vpn_ip|$api_name" ${tray_bus:+DBUS_SESSION_BUS_ADDRESS="$tray_bus"} \
    unshare --mount --propagation slave bash -c \
    'mount -t tmpfs -o mode=0755 tmpfs /var/lib && mount -t tmpfs -o mode=0755 tmpfs /var/log &&
     mount -t tmpfs -o mode=0755 tmpfs /usr/local &&
     { [ ! -d /usr/share/polkit-1 ] || mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1; } &&
     mount --bind "$1" /run &&
     exec "$0"' \
    "$qv" "$work/gui-runroot" >>"$work/$log" 2>&1 &
  gui_pid=$!
}

window_shown() { [ -n "$(visible_window Quorvantis)" ]; }
window_hidden() { [ -z "$(visible_window Quorvantis)" ]; }
ad_block_saved() { grep -q '"ad_block": *true' "$work/gui-home/config/Quorvantis/prefs.json" 2>/dev/null; }
# The routes are read whole before they are searched (no pipe for grep -q to cut short), and a
# dump that the kernel says was interrupted by a change elsewhere is read again.
tunnel_up() {
  local routes
  for _ in 1 2 3; do routes=$(ip -n "$ns_client" -4 route show 2>/dev/null) && break; sleep 0.1; done
  grep -q '^0\.0\.0\.0/1 dev ' <<<"$routes"
}

# The status answer of the helper the window installed, on its socket in the run's /run, with the
# token of the window's preferences (it goes to curl in a header file, never on its command line).
gui_helper_status() {
  python3 - "$work/gui-home/config/Quorvantis/prefs.json" "$work/gui-header" <<'PY' || return 1
import json, sys
p = json.load(open(sys.argv[1]))
if not p.get("helper_token"):
    sys.exit(1)
with open(sys.argv[2], "w") as f:
    f.write("X-Quorvantis-Token: %s\n" % p["helper_token"])
PY
}
gui_status() {
  gui_helper_status || return 1
  curl -sS --max-time 3 -H "@$work/gui-header" --unix-socket "$work/gui-runroot/quorvantis/helper.sock" \
    http://localhost/status
}
# The connect has finished once the helper answers "connected": the routes appear before the
# DNS override, and a name looked up between the two goes to the network's own resolver.
connect_finished() { gui_status | grep -q '"state":"connected"'; }
dns_overridden() { grep -q "^nameserver $inet_ip\$" "/etc/netns/$ns_client/resolv.conf"; }
gui_health_is() { gui_status | grep -q "\"health\":\"$1\""; }

# The page is driven from the keyboard, with real key events (XTEST) sent to the window once it
# has the input focus, as a user without a mouse would. The focus order is the page's own, pinned
# by its browser tests (frontend/e2e, "keyboard: ..."): the settings button, the connect button,
# the server card, the invite button; inside a dialog its close button first, then its controls in
# order (settings: RU, EN, the ad-blocking switch); Escape closes a dialog.
focus_window() { xdotool windowfocus --sync "$1"; }
press() { xdotool key --delay 120 "$@"; }
# From a page that has just loaded (nothing focused yet): to the connect button and press it.
press_connect_on_new_page() { press Tab Tab Return; }

# Start-up requests the page made: the server list comes with each Bootstrap, which the page also
# calls when the settings dialog opens.
server_lists() { grep -c "GET /servers/free 200" "$work/api.log" || true; }
server_lists_above() { [ "$(server_lists)" -gt "$1" ]; }
# Probes of the server (connections opened and closed without a word): the page asks for the
# latencies once it has the start-up record and shows the main screen.
probes() { grep -c ": reading the ClientHello" "$work/vpn.log" || true; }
probes_above() { [ "$(probes)" -gt "$1" ]; }

gui_driven() {
  start_xvfb || world_die "Xvfb did not start"
  # A session bus with a tray host and a notification service of the test's own (tray_host.py).
  start_tray_host || world_die "the tray host did not start"
  start_gui gui.log
  wait_until 30 "the window" window_shown
  wid=$(visible_window Quorvantis)
  wait_until 30 "the server list from the API" grep -q "GET /servers/free 200" "$work/api.log"
  wait_until 30 "the page's latency probe" probes_above 0
  sleep 1
  shot 01-started
  say "  quorvantis started in the client namespace; its page asked the API for the servers"
  check "the window shows with the server list of the API" window_shown

  # Connect from the keyboard: the helper is installed and the tunnel comes up.
  say "  Tab to the connect button, Return"
  focus_window "$wid"
  press_connect_on_new_page
  # The helper's word, then what it applied: the routes and, last of all, the DNS override.
  if eventually 60 connect_finished && eventually 10 tunnel_up &&
     eventually 10 dns_overridden; then up=yes; else up=no; fi
  [ "$up" = yes ] || { echo "status: $(gui_status 2>&1)"; ip -n "$ns_client" -4 route show; } >&2
  check "Return on the connect button brings the tunnel up" test "$up" = yes
  local page=
  if [ "$up" = yes ]; then page=$(in_ns "$ns_client" curl -sS --max-time 20 "http://$web_name/" 2>&1) || true; fi
  check "a page is fetched through the tunnel from the client" grep -q "Hello from $web_name" <<<"$page"
  sleep 2.5
  shot 02-connected

  # The server goes silent while apps keep trying: the helper's health and the window say so,
  # and both clear by themselves once it answers again.
  say "  the server goes silent on the router while the client keeps trying"
  ip -n "$ns_router" route add blackhole "$vpn_ip/32"
  # Its own subshell: no clean-up trap, and a failed page load must not end it.
  ( trap - EXIT; set +e
    while :; do in_ns "$ns_client" curl -s -o /dev/null --max-time 3 "http://$web_name/"; sleep 1; done ) \
    >/dev/null 2>&1 &
  local traffic=$!
  if eventually 20 gui_health_is server_unreachable; then silent=yes; else silent=no; fi
  check "a silent server: the helper's health says server_unreachable" test "$silent" = yes
  sleep 1.5
  shot 02b-server-unreachable
  ip -n "$ns_router" route del blackhole "$vpn_ip/32"
  if eventually 20 gui_health_is ok; then back=yes; else back=no; fi
  kill "$traffic" 2>/dev/null
  wait "$traffic" 2>/dev/null || true
  check "the server back: health ok again" test "$back" = yes
  sleep 1.5
  shot 02c-server-back

  # The client loses its network (its physical default route goes): the window says "No network"
  # in amber; with the route back the tunnel moves onto it and works again.
  say "  the client's default route goes away, then comes back"
  ip -n "$ns_client" route del default via "$router_client_ip"
  if eventually 20 gui_health_is no_network; then lost=yes; else lost=no; fi
  check "no physical route: the helper's health says no_network" test "$lost" = yes
  sleep 1.5
  shot 02d-no-network
  ip -n "$ns_client" route add default via "$router_client_ip"
  if eventually 30 gui_health_is ok; then back=yes; else back=no; fi
  check "the route back: health ok again" test "$back" = yes
  sleep 1.5
  shot 02e-network-back

  # The settings dialog and its ad-blocking switch, which reaches the preferences file. Focus is
  # still on the connect button; the settings button is the stop before it.
  say "  opening the settings, switching ad blocking on"
  local lists
  lists=$(server_lists)
  press shift+Tab Return
  # The dialog asks for the start-up record again as it opens, after it has taken the focus.
  if eventually 10 server_lists_above "$lists"; then opened=yes; else opened=no; fi
  check "Return on the settings button opens the settings" test "$opened" = yes
  sleep 1
  shot 03-settings
  press Tab Tab Tab Tab space
  if eventually 10 ad_block_saved; then
    saved=yes
  else
    saved=no
  fi
  check "the ad-blocking switch reaches the preferences file" test "$saved" = yes
  sleep 0.5
  shot 04-ad-blocking-on
  press Escape
  sleep 1

  # The close button hides the window; the process and the tunnel stay; a second start shows it.
  say "  closing the window, then starting quorvantis a second time"
  "$xclose" "$wid"
  if eventually 10 window_hidden; then hid=yes; else hid=no; fi
  check "closing hides the window" test "$hid" = yes
  check "the app keeps running" kill -0 "$gui_pid"
  check "the tunnel stays up" tunnel_up
  tunnel_up || { echo "the client's routes now:"; ip -n "$ns_client" -4 route show; } >&2
  shot 05-hidden
  gui_tray
  local first=$gui_pid
  start_gui gui-second.log
  local second=$gui_pid
  gui_pid=$first
  if eventually 10 bash -c "! kill -0 $second"; then ended=yes; else ended=no; fi
  check "a second start hands over and ends" test "$ended" = yes
  if eventually 10 window_shown; then shown=yes; else shown=no; fi
  check "the hidden window is shown again" test "$shown" = yes
  sleep 1
  shot 06-shown-again

  # Ctrl+Q while connected: the disconnect reaches the helper and the app ends within about 4 s.
  say "  Ctrl+Q while connected"
  wid=$(visible_window Quorvantis)
  focus_window "$wid"
  local t0 t1
  t0=$(date +%s%N)
  xdotool key ctrl+q
  if eventually 8 bash -c "! kill -0 $gui_pid"; then gone=yes; else gone=no; fi
  t1=$(date +%s%N)
  note "  the app ended $(( (t1 - t0) / 1000000 )) ms after Ctrl+Q"
  check "Ctrl+Q ends the app within 5 s" test "$gone" = yes -a $(( (t1 - t0) / 1000000 )) -le 5000
  [ "$gone" = yes ] && gui_pid=
  check "the disconnect reached the helper: routes back as before" bash -c "! ip -n $ns_client -4 route show | grep -q '^0\.0\.0\.0/1 '"
  shot 07-quit

  gui_quit_stalled_helper
}

# The helper's process in the client namespace (the app's own helper, started by its first
# connect).
helper_in_client() {
  local pid
  for pid in $(ip netns pids "$ns_client" 2>/dev/null); do
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- '--helper'; then echo "$pid"; return 0; fi
  done
  return 1
}
tunnel_down() { ! tunnel_up; }

# A helper that stops answering while connected: Ctrl+Q still ends the app within 6 s, a start
# right after gets its window within 5 s, and once the helper runs again nothing connects behind
# the user's back (the quit's disconnect, sent while it was stopped, is the last word).
gui_quit_stalled_helper() {
  say "  connected again, then the helper stopped (SIGSTOP), Ctrl+Q, and a new start at once"
  local r0 r1 reference probed
  probed=$(probes)
  r0=$(date +%s%N)
  start_gui gui-stalled.log
  wait_until 30 "the window" window_shown
  r1=$(date +%s%N)
  reference=$(( (r1 - r0) / 1000000 ))  # a start with nothing else going on, on this machine now
  wid=$(visible_window Quorvantis)
  wait_until 30 "the page's latency probe" probes_above "$probed"
  focus_window "$wid"
  press_connect_on_new_page
  if eventually 60 tunnel_up; then up=yes; else up=no; fi
  check "connected again" test "$up" = yes
  local helper
  helper=$(helper_in_client)
  check "the helper's process is found" test -n "$helper"
  [ -n "$helper" ] || return 0
  sleep 1.5  # a few status polls answered
  kill -STOP "$helper"
  sleep 1.5  # and now one waits on the stopped helper
  focus_window "$wid"
  local t0 t1 t2 t3 first=$gui_pid second
  t0=$(date +%s%N)
  xdotool key ctrl+q
  # Started again at once, while the first still waits for the stopped helper: the first has let
  # its single-instance socket go with its window, so this start opens a window of its own.
  sleep 0.5
  t1=$(date +%s%N)
  start_gui gui-after-stalled.log
  second=$gui_pid
  # Both watched at once, each timed from its own start: the first's end and the second's window.
  t2='' t3=''
  for _ in $(seq 120); do
    [ -z "$t2" ] && xdotool search --onlyvisible --pid "$second" --name '^Quorvantis$' 2>/dev/null | grep -q . && t2=$(date +%s%N)
    [ -z "$t3" ] && ! kill -0 "$first" 2>/dev/null && t3=$(date +%s%N)
    [ -n "$t2" ] && [ -n "$t3" ] && break
    sleep 0.1
  done
  if [ -n "$t3" ]; then gone=yes; else gone=no; t3=$(date +%s%N); fi
  if [ -n "$t2" ]; then shown=yes; else shown=no; t2=$(date +%s%N); fi
  check "with the helper stopped, Ctrl+Q ends the app within 6 s ($(( (t3 - t0) / 1000000 )) ms)" \
    test "$gone" = yes -a $(( (t3 - t0) / 1000000 )) -le 6000
  # 5 s, or on a machine so busy that a plain start takes longer, a start's time plus a second.
  local bound=$(( reference + 1000 > 5000 ? reference + 1000 : 5000 ))
  check "a start right after Ctrl+Q gets a window of its own within 5 s, or a plain start's time + 1 s when that is longer ($(( (t2 - t1) / 1000000 )) ms; a plain start took $reference ms)" \
    test "$shown" = yes -a $(( (t2 - t1) / 1000000 )) -le "$bound"
  check "and keeps running" kill -0 "$second"
  sleep 1
  shot 08-started-again-during-quit

  kill -CONT "$helper"
  if eventually 15 tunnel_down; then down=yes; else down=no; fi
  check "the helper, running again, takes the quit's disconnect" test "$down" = yes
  sleep 3
  check "and nothing connects behind the user's back afterwards" tunnel_down
  shot 09-helper-resumed
}

# The show's part: on the user's display when the client namespace can reach it, else driven
# under Xvfb with the screenshots kept.
gui_show() {
  if [ -n "${DISPLAY:-}" ] && in_ns "$ns_client" xdotool getdisplaygeometry >/dev/null 2>&1; then
    say "  The window opens on your display, inside the client namespace. Connect, open the"
    say "  settings, then try the tunnel from another terminal:"
    say "    sudo ip netns exec $ns_client curl http://$web_name/"
    say "  The world stays up until you quit the window (its menu, or Ctrl+Q)."
    start_gui gui.log
    wait "$gui_pid" || true  # as long as the user keeps the window open
    gui_pid=
    return
  fi
  shots=$build/demo-screenshots
  rm -rf "$shots"
  mkdir -p "$shots"
  say "  No display here (or none the namespace can reach): the window runs under Xvfb and is"
  say "  driven with real input events (xdotool); a screenshot is taken at each stage."
  local saved_display=${DISPLAY:-}
  gui_driven
  stop_xvfb
  export DISPLAY=$saved_display
  say "  Screenshots: $shots"
  find "$shots" -name '*.png' -printf '%f\n' | sort | show
}
