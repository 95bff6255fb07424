#!/usr/bin/env bash
# Checks the systemd units with systemd-analyze verify: the units are
# written as an install would write them, with the programs of this build
# in their bin folder, and verify must neither fail nor warn about them.
# Usage: systemd_units_test.sh UNIT_SOURCE_DIR DPSERVER PVSS00QEL
# Status 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
units=$1
dpserver=$2
qel=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/qel-units-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
ln -s "$dpserver" "$dir/bin/dpserver"
ln -s "$qel" "$dir/bin/PVSS00qel"
for template in "$units"/*.service.in; do
  name=$(basename "$template" .in)
  sed -e "s#@QEL_BINDIR@#$dir/bin#g" -e "s#@QEL_DATADIR@#$dir/share#g" \
    -e "s#@QEL_DOCDIR@#$dir/doc#g" "$template" >"$dir/$name"
  if grep -n '@[A-Z_]*@' "$dir/$name"; then
    echo "FAIL $name: a placeholder is left"
    exit 1
  fi
done
status=0
# The template unit is verified through an instance of it.
for unit in dpserver.service PVSS00qel@1.service; do
  if ! out=$(cd "$dir" && systemd-analyze verify "./$unit" 2>&1); then
    status=1
  fi
  # Warnings (an unknown key, a value that does not parse) leave the status
  # at 0; any line about our units counts.
  if printf '%s\n' "$out" | grep -E 'dpserver|PVSS00qel'; then
    status=1
  fi
  [ $status -eq 0 ] && echo "ok $unit" || echo "FAIL $unit"
done
exit $status
