#!/usr/bin/env bash
# The settings of what bypasses the tunnel in the real window: the product's executable in GUI
# mode under Xvfb, its page in WebKitGTK and its controller, the control-plane API of the local
# service (tools/devservice, whose sample sends a country list) on a loopback port, and a
# preferences file that already holds two exceptions. Real keys open the settings, switch the
# country list off, type a site and add it with Return, and remove an entry; each change must reach
# the preferences file. Screenshots of the window stay in $QV_SHOTS. Nothing connects, so no helper
# is installed and nothing of the machine changes.
# Usage: bypass_window.sh QUORVANTIS DEVSERVICE SAMPLE_DATA
set -uo pipefail

qv=${1:?quorvantis}
devservice=${2:?quorvantis-devservice}
sample=${3:?sample data}
shots=${QV_SHOTS:-$PWD/screenshots}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in Xvfb xdotool import openssl python3; do
  command -v "$tool" >/dev/null || { echo "bypass window: $tool is missing; run scripts/setup" >&2; exit 77; }
done

work=$(mktemp -d "/tmp/qv-bypass-window.$$.XXXXXX")
mkdir -p "$shots" "$work/run" "$work/config/Quorvantis"
chmod 700 "$work/run"
api_pid=
gui_pid=
probe_pid=
failures=0
# shellcheck source=../../scripts/x_session.sh
. "$here/../../scripts/x_session.sh"

cleanup() {
  [ -n "$gui_pid" ] && kill "$gui_pid" 2>/dev/null
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
  for pid in $gui_pid $api_pid $probe_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  stop_xvfb
  if [ "$failures" -ne 0 ]; then
    echo "--- window output"; cat "$work/gui.log"
    echo "--- API output"; cat "$work/api.log"
    echo "--- preferences"; cat "$work/config/Quorvantis/prefs.json"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# prefs EXPR: the Python expression holds for the preferences file's object `p`.
prefs() {
  python3 - "$work/config/Quorvantis/prefs.json" "$1" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
sys.exit(0 if eval(sys.argv[2], {"p": p}) else 1)
PY
}
press() { xdotool key --delay 120 "$@"; }
window_shot() { import -window "$wid" "$shots/$1.png" 2>/dev/null || echo "screenshot $1 failed" >&2; }

# A CA of the run's own and a certificate for the API's loopback address.
(
  cd "$work" || exit 1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=bypass-window-ca -keyout ca.key -out ca.crt
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout api.key -out api.csr
  printf 'subjectAltName=IP:127.0.0.1\n' >api.ext
  openssl x509 -req -in api.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
    -extfile api.ext -out api.crt
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The page measures the servers' latency once it shows the main screen: the one server is a
# listener of the run's own on loopback, which notes each probe, so the keys wait for the page.
probe_port=$(free_port)
python3 -u - "$probe_port" >"$work/probes.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
s.settimeout(110)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    print("probe", flush=True)
    c.close()
PY
probe_pid=$!
eventually 10 grep -q "^listening" "$work/probes.log" || { echo "bypass window: no probe listener"; exit 1; }

# The sample's configuration, country list included, with that server.
python3 - "$sample" "$probe_port" >"$work/data.json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
data["servers"] = [{"id": 1, "name": "Loopback", "country": "Local", "flag": "", "is_default": True,
                    "online": True, "host": "127.0.0.1", "port": int(sys.argv[2]), "uuid": "",
                    "public_key": "", "short_id": "", "server_name": ""}]
print(json.dumps(data))
PY

# The API on a port that was free a moment ago; another one when it was taken meanwhile.
for _ in 1 2 3 4 5; do
  port=$(free_port)
  "$devservice" api --listen "127.0.0.1:$port" --cert "$work/api.crt" --key "$work/api.key" \
    --data "$work/data.json" >"$work/api.log" 2>&1 &
  api_pid=$!
  eventually 10 grep -q "^listening " "$work/api.log" && break
  kill "$api_pid" 2>/dev/null; wait "$api_pid" 2>/dev/null; api_pid=
done
[ -n "$api_pid" ] || { echo "bypass window: the API did not start"; cat "$work/api.log"; exit 1; }

# Two exceptions from an earlier run, and one line that is no site: it is dropped at start.
cat >"$work/config/Quorvantis/prefs.json" <<'EOF'
{
  "ad_block": false,
  "bypass_remote": true,
  "bypass_user": [
    {"kind": "domain", "value": "bank.example", "way": "direct"},
    {"kind": "domain", "value": "not..a.site", "way": "direct"},
    {"kind": "network", "value": "192.168.7.0/24", "way": "tunnel"}
  ]
}
EOF

start_xvfb || exit 1
# Every address the window may reach is on loopback: the API, the server it measures, and the
# pinned address it would fall back to.
env -u DBUS_SESSION_BUS_ADDRESS HOME="$work" XDG_RUNTIME_DIR="$work/run" \
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  LANG=en_US.UTF-8 LANGUAGE='' LC_ALL='' \
  QUORVANTIS_API_HOST="127.0.0.1:$port" QUORVANTIS_CA_FILE="$work/ca.crt" \
  QUORVANTIS_API_PIN=127.0.0.1 \
  "$qv" >"$work/gui.log" 2>&1 &
gui_pid=$!

window_shown() { [ -n "$(visible_window Quorvantis)" ]; }
eventually 30 window_shown
wid=$(visible_window Quorvantis)
check "the window shows" test -n "$wid"
[ -n "$wid" ] || exit 1
check "the page fetched the configuration" eventually 30 grep -q "GET /app/config 200" "$work/api.log"
check "the page shows the main screen and measures the server" eventually 30 grep -q "^probe" "$work/probes.log"
xdotool windowfocus --sync "$wid"
sleep 1
# The first Tab of a fresh page reaches the settings button; the dialog slides up.
press Tab Return
sleep 1.5
# The dialog keeps the focus inside: the first Shift+Tab brings the keyboard from the window into
# the dialog, the next goes round to its last control, the support button, then back over the two
# entries' remove buttons and the way switch (the empty field's add button is disabled) to the
# field.
press shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
xdotool type --delay 40 "Shop.Example"
press Return
check "a site typed into the field and Return: saved in its written form, directly" \
  eventually 10 prefs '{"kind": "domain", "value": "shop.example", "way": "direct"} in p["bypass_user"]'
check "the bad line of the file was dropped, the others kept in order" \
  prefs '[e["value"] for e in p["bypass_user"]] == ["bank.example", "192.168.7.0/24", "shop.example"]'
sleep 1
window_shot bypass-01-added
# Shift+Tab from the field: the country list's switch, shown because the service sends a list.
press shift+Tab space
check "the country list's switch, off from the keyboard" eventually 10 prefs 'p["bypass_remote"] is False'
check "no other switch moved" prefs 'p["connect_on_start"] is False and p["start_at_login"] is False'
# Forward again: the field, the way switch (two), the empty field's add button is skipped, then
# the first entry's remove button.
press Tab Tab Tab Tab Return
check "Return on the first remove button takes bank.example out" \
  eventually 10 prefs '[e["value"] for e in p["bypass_user"]] == ["192.168.7.0/24", "shop.example"]'
sleep 1
window_shot bypass-02-removed

[ "$failures" -eq 0 ] || { echo "bypass window: $failures check(s) failed"; exit 1; }
echo "bypass window: all passed; screenshots in $shots"
