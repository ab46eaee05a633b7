#!/usr/bin/env bash
# Runs shellcheck over every shell script of the repository: files named *.sh, files whose first line
# starts a shell (#!/bin/sh, #!/usr/bin/env bash, ...) and sourced files that name their shell
# (`# shellcheck shell=bash`). Settings and the checks turned off for the whole repository, each
# with its reason, are in .shellcheckrc; a finding that is wrong in one place is turned off there,
# with a `# shellcheck disable=` line that says why. Exits 1 on any finding. A ctest test
# ("shellcheck"), so part of `make test`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
command -v shellcheck >/dev/null || {
  echo "lint_shell: shellcheck is not installed (scripts/setup installs it)" >&2
  exit 1
}

# The repository's files, new ones not yet committed included; outside a git checkout, every file
# but the build folders and the dependencies.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -name 'build*' -o -name .deps -o -name node_modules -o -name .git \) -prune -o \
      -type f -printf '%P\0'
  fi
}

is_shell_script() {
  local f=$1 first
  [ -f "$f" ] && [ ! -L "$f" ] || return 1
  case $f in *.sh) return 0 ;; esac
  IFS= read -r first <"$f" 2>/dev/null || return 1
  [[ $first =~ ^\#!.*[/\ ](ba|da)?sh([[:space:]]|$) || $first =~ ^\#\ shellcheck\ shell= ]]
}

scripts=()
while IFS= read -r -d '' f; do
  if is_shell_script "$f"; then scripts+=("$f"); fi
done < <(list_files)
[ "${#scripts[@]}" -gt 0 ] || { echo "lint_shell: no shell scripts found under $root" >&2; exit 1; }

if shellcheck --external-sources -- "${scripts[@]}"; then
  echo "shellcheck: ${#scripts[@]} scripts, no findings"
else
  echo "shellcheck: findings above (in ${#scripts[@]} scripts checked)" >&2
  exit 1
fi
