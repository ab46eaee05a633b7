#!/usr/bin/env bash
# The .deb's removal script in a mount namespace of its own, with empty folders over the system
# paths it works on (the machine's own are never seen, let alone changed): it deletes the helper's
# state only when this package's installation made it, and leaves an installation from the
# release archive alone, with systemd and without.
#   deb_removal_test.sh SOURCE-DIR
set -euo pipefail
src=$1
if [ "$(id -u)" != 0 ]; then echo "deb_removal_test: needs root"; exit 77; fi
if [ ! -d /etc/systemd/system ]; then echo "deb_removal_test: no /etc/systemd/system"; exit 77; fi
if [ -z "${QV_DEB_REMOVAL_INNER:-}" ]; then
  exec env QV_DEB_REMOVAL_INNER=1 unshare --mount --propagation private bash "$0" "$@"
fi
for d in /var/lib /var/log /etc/systemd/system /run; do mount -t tmpfs tmpfs "$d"; done

fail() { echo "deb_removal_test: $*" >&2; exit 1; }
postrm=$src/scripts/package-files/deb/postrm
state=/var/lib/quorvantis
unit=/etc/systemd/system/quorvantis-helper.service

# install STATE-MAKER [UNIT-EXE]: the state an installation leaves, with a unit or without.
install() {
  rm -rf "$state" /var/log/quorvantis "$unit"
  mkdir -m 700 "$state" /var/log/quorvantis
  printf '%s\n' "$(printf '%048d' 0 | tr 0 a)" >"$state/helper.token"
  touch "$state/journal.json" /var/log/quorvantis/helper.log
  [ -z "$1" ] || printf '%s\n' "$1" >"$state/installed-by"
  [ -z "${2:-}" ] || printf '[Service]\nExecStart="%s" --helper --daemon\n' "$2" >"$unit"
}

# name | marker | unit's executable | state kept after removal
while IFS='|' read -r name marker unit_exe kept; do
  install "$marker" "$unit_exe"
  sh "$postrm" remove || fail "$name: postrm failed"
  if [ "$kept" = yes ]; then
    { [ -f "$state/helper.token" ] && [ -f "$state/journal.json" ]; } || fail "$name: the state was deleted"
    [ -f /var/log/quorvantis/helper.log ] || fail "$name: the log was deleted"
    [ -z "$unit_exe" ] || [ -f "$unit" ] || fail "$name: the unit was deleted"
  else
    [ ! -e "$state" ] || fail "$name: the package's state is left"
    [ ! -e /var/log/quorvantis ] || fail "$name: the package's log is left"
    [ ! -e "$unit" ] || fail "$name: the package's unit is left"
  fi
  echo "deb_removal_test: $name: ok"
done <<'CASES'
archive install without systemd|/usr/local/libexec/quorvantis/quorvantis||yes
archive install with systemd|/usr/local/libexec/quorvantis/quorvantis|/usr/local/libexec/quorvantis/quorvantis|yes
state of unknown origin|||yes
package install without systemd|/opt/quorvantis/quorvantis||no
package install with systemd|/opt/quorvantis/quorvantis|/opt/quorvantis/quorvantis|no
CASES
# A marker that is a link is nobody's word.
install ""
ln -s /etc/hostname "$state/installed-by"
sh "$postrm" remove
[ -f "$state/helper.token" ] || fail "a linked marker deleted the state"
echo "deb_removal_test: ok"
