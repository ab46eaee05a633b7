#!/usr/bin/env bash
# A release package needs the release key: scripts/package without QV_UPDATE_KEY (or with one it
# cannot read) stops with a message before it configures or builds anything.
#   package_key_test.sh SOURCE-DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_key_test: $*" >&2; exit 1; }

for key in "" "$work/missing.pem"; do
  if env -u QV_UPDATE_KEY ${key:+QV_UPDATE_KEY=$key} BUILD="$work/build" \
      bash "$src/scripts/package" >"$work/out" 2>&1; then
    fail "scripts/package succeeded with QV_UPDATE_KEY='$key'"
  fi
  if [ -z "$key" ]; then
    grep -q '^package: QV_UPDATE_KEY is not set' "$work/out" || fail "no clear message: $(cat "$work/out")"
    grep -q 'make package-dev' "$work/out" || fail "the message does not name make package-dev"
  else
    grep -qx "package: cannot read QV_UPDATE_KEY=$key" "$work/out" || fail "unexpected: $(cat "$work/out")"
  fi
  [ ! -e "$work/build" ] || fail "something was built without a release key"
done
echo "package_key_test: ok"
