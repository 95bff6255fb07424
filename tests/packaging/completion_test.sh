#!/usr/bin/env bash
# The bash completion of the programs, as bash-completion runs it: commands
# and options read from each program's --help, option values, and dpctl's
# element names from a running dpserver, one name level at a time.
# Usage: completion_test.sh COMPLETION DPSERVER DPCTL QELCHECK PVSS00QEL QELVIEW PROJECT
# Exits 77 (skipped) where bash-completion is not installed.
set -uo pipefail
completion=$1 dpserver=$2 dpctl=$3 qelcheck=$4 qel=$5 qelview=$6 project=$7
helpers=/usr/share/bash-completion/bash_completion
[ -r "$helpers" ] || { echo "skipped: $helpers is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-completion-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 0700 "$work/run" "$work/bin" "$work/fake" "$work/files"
ln -s "$dpserver" "$work/bin/dpserver"
ln -s "$dpctl" "$work/bin/dpctl"
ln -s "$qelcheck" "$work/bin/qelcheck"
ln -s "$qel" "$work/bin/PVSS00qel"
ln -s "$qelview" "$work/bin/qelview"
touch "$work/files/project-a.json" "$work/files/project-b.json"
export QEL_SERVER="unix:$work/run/dpserver.sock"
"$dpserver" --project "$project" --listen "$QEL_SERVER" >"$work/dpserver.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  "$dpctl" get PVSS00qel_1.heart_beat >/dev/null 2>&1 && break
  sleep 0.1
done

# shellcheck disable=SC1090
source "$helpers"
# shellcheck disable=SC1090
source "$completion"

# Completes LINE (its last word is the one under the cursor; a LINE that
# ends in a blank completes a new word) and prints the candidates, sorted,
# on one line. Bash would split words at ':' and '=' as well; the cases
# keep those out of the line.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qel_complete
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {  # expect LINE EXPECTED: the candidates are exactly EXPECTED
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1' completes to '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}
expect_some() {  # expect_some LINE WORD: WORD is among the candidates
  local got
  got=$(complete_line "$1")
  if [[ " $got " != *" $2 "* ]]; then
    echo "FAIL: '$1' completes to '$got', which lacks '$2'"
    failures=$((failures + 1))
  fi
}

instance=KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01
PATH="$work/bin:$PATH"
expect "dpctl " "get help list set status watch"
expect "dpctl --ser" "--server"
expect "dpctl --json get PVSS" "PVSS00qel_1. PVSS00qel_2."
expect "dpctl get PVSS00qel_2" "PVSS00qel_2."
expect "dpctl get PVSS00qel_1." "PVSS00qel_1.Diagnostics. PVSS00qel_1.heart_beat"
expect "dpctl watch $instance.Register.Readings.Q" "$instance.Register.Readings.Q1. $instance.Register.Readings.Q2."
expect "dpctl list kvQEL" "kvQELDefaultConfig."
expect "dpctl set PVSS00qel_1.heart_beat " ""
expect "dpctl --count " ""
expect "dpserver --pro" "--project"
expect "dpserver --state-sync " "full normal"
expect "dpserver --project $work/files/project-" "$work/files/project-a.json $work/files/project-b.json"
expect_some "dpserver --" "--max-output-total"
expect "PVSS00qel -first" "-first_ID"
expect_some "PVSS00qel -" "-token_file"
expect "qelcheck sk" "skeleton"
expect "qelcheck layout --html $work/files/project-a" "$work/files/project-a.json"
expect_some "qelcheck --" "--project"
expect "qelview --li" "--listen"
expect "qelview --listen " ""
# No server: no names, and no wait.
QEL_SERVER="unix:$work/run/none.sock" expect "dpctl get PVSS" ""

# The options are the program's own, read when completion asks: a program
# whose --help lists an option that no other has gets it completed.
cat >"$work/fake/dpctl" <<'FAKE'
#!/bin/sh
printf 'usage: dpctl [OPTION...] COMMAND\n\nCommands:\n  get NAME     values\n\n  --brand-new N   an option of tomorrow\n'
FAKE
chmod +x "$work/fake/dpctl"
PATH="$work/fake:$PATH" expect "dpctl --bra" "--brand-new"
PATH="$work/fake:$PATH" expect "dpctl " "get"

[ "$failures" -eq 0 ] || exit 1
echo ok
