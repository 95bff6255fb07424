#!/usr/bin/env bash
# Runs the example from a fresh clone: installs what is missing, builds,
# starts dpserver with the example project and PVSS00qel against it, writes
# one register dump with dpctl, shows the decoded parameters, and follows
# the manager's log until Ctrl-C; then stops the manager and the server, in
# that order, and removes the run's directory.
#
#   bash scripts/run-example.sh              builds in build/release
#   bash scripts/run-example.sh --from DIR   runs the programs already built
#                                            in the build tree DIR; installs
#                                            and builds nothing
#
# However the script ends (Ctrl-C, SIGTERM, SIGHUP, its output closed as by
# `| head` or a `| tee` that Ctrl-C ended first, or a failed step), it stops
# both processes and removes the run's directory.
set -euo pipefail
cd "$(dirname "$0")/.."

from=""
if [ "${1:-}" = "--from" ] && [ -n "${2:-}" ]; then
  from=$2
elif [ $# -gt 0 ]; then
  echo "usage: bash scripts/run-example.sh [--from BUILD_DIR]" >&2
  exit 2
fi

server_pid=""
qel_pid=""
tail_pid=""
rundir=""

# Writes one line; a closed output (the reader has gone) is no reason to
# stop half-way through the clean-up.
say() { printf '%s\n' "$*" 2>/dev/null || true; }

# Stops the manager, then the server, removes the run's directory and exits
# with `status`. It runs once, from the first signal or the exit that comes,
# and nothing interrupts it: its own writes may hit a closed pipe.
finish() {
  local status=$1
  trap - EXIT
  trap '' INT TERM HUP PIPE
  set +e
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null
  if [ -n "$qel_pid" ] && kill -0 "$qel_pid" 2>/dev/null; then
    say "== stopping PVSS00qel"
    kill -TERM "$qel_pid"
    wait "$qel_pid"
    tail -n 2 "$rundir/PVSS00qel.log" 2>/dev/null
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    say "== stopping dpserver"
    kill -TERM "$server_pid"
    wait "$server_pid"
    tail -n 3 "$rundir/dpserver.log" 2>/dev/null
  fi
  # A signal between starting a process and noting its pid leaves it to
  # this.
  local pid
  for pid in $(jobs -p); do
    kill -TERM "$pid" 2>/dev/null
  done
  wait
  [ -n "$rundir" ] && rm -rf "$rundir"
  exit "$status"
}
# Ctrl-C is the way to end the example: status 0.
trap 'finish 0' INT
trap 'finish 143' TERM
trap 'finish 129' HUP
trap 'finish 141' PIPE
trap 'finish $?' EXIT

if [ -n "$from" ]; then
  build=$from
else
  bash scripts/install-deps.sh
  # The release tree of the README's commands, when there is one, or a new
  # one in the same place: the example builds only what it runs.
  build=build/release
  if [ ! -f "$build/CMakeCache.txt" ]; then
    say "== configuring $build"
    cmake --preset release >/dev/null
  fi
  say "== building dpserver, dpctl and PVSS00qel in $build"
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target dpserver dpctl PVSS00qel
fi
for program in server/dpserver tools/dpctl handler/PVSS00qel; do
  if [ ! -x "$build/$program" ]; then
    echo "run-example: $build/$program is missing" >&2
    exit 1
  fi
done

# A private directory (mode 0700) of this run holds the socket and the logs.
rundir=$(mktemp -d "${TMPDIR:-/tmp}/qel-example-XXXXXX")
address="unix:$rundir/dpserver.sock"
instance="KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01"
dpctl() { "$build/tools/dpctl" --server "$address" "$@"; }

wait_for() {  # wait_for DESCRIPTION COMMAND...: retries for 20 s
  local what=$1
  shift
  for _ in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "run-example: $what did not happen in time" >&2
  exit 1
}

# Each process runs in a session of its own, so Ctrl-C reaches only this
# script, which then stops them in order.
say "== starting dpserver at $address"
# The server keeps its values in a state file of the run (gone with it).
setsid "$build/server/dpserver" --project examples/project.json --listen "$address" \
  --state "$rundir/dpserver-state.db" >"$rundir/dpserver.log" 2>&1 &
server_pid=$!
wait_for "dpserver start" dpctl get PVSS00qel_1.heart_beat
cat "$rundir/dpserver.log"

say "== starting PVSS00qel -num 1 -event $address -first_ID V2_01 -last_ID V2_04"
setsid "$build/handler/PVSS00qel" -num 1 -event "$address" -first_ID V2_01 -last_ID V2_04 \
  >"$rundir/PVSS00qel.log" 2>&1 &
qel_pid=$!
heartbeat_is_one() { [ "$(dpctl get PVSS00qel_1.heart_beat)" = "System1:PVSS00qel_1.heart_beat 1" ]; }
wait_for "PVSS00qel start" heartbeat_is_one

# Records of (kind, address, value, spare): Q registers 0x1005, 0x1006 and
# 0x2010, I2C registers 0x0A1F and 0x0B02, and a record of kind 3 that is skipped.
dump="1,0x1005,0xA5F0,0,1,0x1006,0x80640032,0,1,0x2010,0xFFFFFFF6,0,2,0x0A1F,0x01640C80,0,2,0x0B02,0x1D,0,3,0x1234,0xDEAD,0"
say "== writing a register dump into $instance.Action.UpdateRegisters.Data"
say "   $dump"
dpctl set "$instance.Action.UpdateRegisters.Data" "$dump"
decoded() { [ "$(dpctl get "$instance.Parameter.Readings.Bus.Count")" = "System1:$instance.Parameter.Readings.Bus.Count 7" ]; }
wait_for "decoding" decoded
say "== register readings"
dpctl get "$instance.Register.Readings"
say "== decoded parameters"
dpctl get "$instance.Parameter.Readings"

say "== PVSS00qel log (Ctrl-C stops the manager, then the server)"
tail -n +1 -f "$rundir/PVSS00qel.log" &
tail_pid=$!
# Until the manager ends, or the log's reader goes away (tail ends at once
# when its output is a closed pipe).
wait -n "$qel_pid" "$tail_pid" || true
if ! kill -0 "$qel_pid" 2>/dev/null; then
  wait "$qel_pid" || true
  qel_pid=""
  say "== PVSS00qel has ended"
fi
