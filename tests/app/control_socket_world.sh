#!/usr/bin/env bash
# The helper's control socket in its real place, /run/quorvantis/helper.sock, inside a mount
# namespace of its own with an empty /run (the machine's own /run is never seen, let alone
# changed): a user can neither make the folder nor put a socket there, so nothing a user does keeps
# the helper from starting; the helper makes the folder root's (0755) and the socket 0666, a socket
# left by a killed helper does not stop the next one, and a second helper beside a running one
# refuses to start. Over the socket, the token still decides.
#   control_socket_world.sh QUORVANTIS-BINARY
set -euo pipefail
bin=$1
if [ "$(id -u)" != 0 ]; then echo "control_socket_world: needs root"; exit 77; fi
if [ -z "${QV_SOCKET_WORLD_INNER:-}" ]; then
  exec env QV_SOCKET_WORLD_INNER=1 unshare --mount --propagation private bash "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run

fail() { echo "control_socket_world: $*" >&2; [ -s "$work/helper.log" ] && cat "$work/helper.log" >&2; exit 1; }
work=$(mktemp -d /tmp/qv-socket-world-$$-XXXXXX)
chmod 0755 "$work"
helpers=()
cleanup() {
  for p in "${helpers[@]}"; do kill -9 "$p" 2>/dev/null && { wait "$p" 2>/dev/null || true; }; done
  rm -rf "$work"
}
trap cleanup EXIT
token=$(printf '%048d' 0 | tr 0 c)
printf '%s\n' "$token" >"$work/token"
chmod 0600 "$work/token"
sock=/run/quorvantis/helper.sock
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# A user tries to get there first: the folder, a socket, a link.
as_nobody mkdir /run/quorvantis 2>/dev/null && fail "nobody made /run/quorvantis"
as_nobody ln -s /tmp /run/quorvantis 2>/dev/null && fail "nobody planted a link"
as_nobody python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' /run/helper.sock \
  2>/dev/null && fail "nobody bound a socket in /run"

start_helper() {
  QUORVANTIS_STATE_DIR=$work/state setsid "$bin" --helper --daemon --addr "unix:$sock" \
    --token-file "$work/token" </dev/null >>"$work/helper.log" 2>&1 &
  helpers+=($!)
  last=$!
}
ping_as() {  # USER-PREFIX... : the answer's status and body on one line
  "$@" curl -sS --max-time 5 --unix-socket "$sock" -H "X-Quorvantis-Token: $token" \
    -w ' %{http_code}' http://localhost/ping 2>&1 || true
}
wait_answer() {
  for _ in $(seq 100); do
    [ "$(ping_as)" = '{"ok":true}
 200' ] && return 0
    sleep 0.1
  done
  return 1
}

start_helper
wait_answer || fail "the helper does not answer on $sock"
[ "$(stat -c '%u %a %F' /run/quorvantis)" = "0 755 directory" ] || fail "folder: $(stat -c '%u %a %F' /run/quorvantis)"
[ "$(stat -c '%u %a %F' "$sock")" = "0 666 socket" ] || fail "socket: $(stat -c '%u %a %F' "$sock")"
echo "control_socket_world: the helper serves on $sock: ok"

# Anyone may connect; only the token opens it.
[ "$(ping_as as_nobody)" = '{"ok":true}
 200' ] || fail "the token did not work for another user: $(ping_as as_nobody)"
[ "$(as_nobody curl -sS --max-time 5 --unix-socket "$sock" -w ' %{http_code}' http://localhost/status)" = "forbidden
 403" ] || fail "a request without the token was not refused"
echo "control_socket_world: the token decides: ok"

# A second helper beside the running one does not take its socket.
if QUORVANTIS_STATE_DIR=$work/state2 timeout 20 "$bin" --helper --daemon --addr "unix:$sock" \
    --token-file "$work/token" >"$work/second.log" 2>&1; then
  fail "a second helper started"
fi
grep -q "address already in use" "$work/second.log" || fail "second helper: $(cat "$work/second.log")"
wait_answer || fail "the first helper stopped answering"
echo "control_socket_world: a second helper refuses: ok"

# Killed: its socket file stays, and the next helper replaces it.
kill -9 "$last"
wait "$last" 2>/dev/null || true
[ -S "$sock" ] || fail "the killed helper's socket is gone already"
start_helper
wait_answer || fail "a stale socket kept the helper from starting"
echo "control_socket_world: a stale socket is replaced: ok"

# After a reboot /run is empty: the helper makes its folder again.
kill -9 "$last"
wait "$last" 2>/dev/null || true
rm -rf /run/quorvantis
start_helper
wait_answer || fail "the helper did not make its folder again"
echo "control_socket_world: ok"
