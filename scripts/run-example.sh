#!/usr/bin/env bash
# Runs the example from a fresh clone: installs what is missing, builds,
# starts dpserver with the example project and PVSS00qel against it, writes
# one register dump with dpctl, shows the decoded parameters, and follows
# the manager's log until Ctrl-C; then stops the manager and the server, in
# that order.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build/example
echo "== building dpserver, dpctl and PVSS00qel in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target dpserver dpctl PVSS00qel >/dev/null

# A private directory (mode 0700) of this run holds the socket and the logs.
rundir=$(mktemp -d "${TMPDIR:-/tmp}/qel-example-XXXXXX")
address="unix:$rundir/dpserver.sock"
instance="KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01"
dpctl() { "$build/tools/dpctl" --server "$address" "$@"; }
server_pid=""
qel_pid=""
tail_pid=""

stop() {
  trap - INT TERM EXIT
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  if [ -n "$qel_pid" ] && kill -0 "$qel_pid" 2>/dev/null; then
    echo "== stopping PVSS00qel"
    kill -TERM "$qel_pid"
    wait "$qel_pid" || true
    tail -n 2 "$rundir/PVSS00qel.log"
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    echo "== stopping dpserver"
    kill -TERM "$server_pid"
    wait "$server_pid" || true
    tail -n 3 "$rundir/dpserver.log"
  fi
  rm -rf "$rundir"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# Each process runs in a session of its own, so Ctrl-C reaches only this
# script, which then stops them in order.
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

echo "== starting dpserver at $address"
setsid "$build/server/dpserver" --project examples/project.json --listen "$address" \
  >"$rundir/dpserver.log" 2>&1 &
server_pid=$!
wait_for "dpserver start" dpctl get PVSS00qel_1.heart_beat
cat "$rundir/dpserver.log"

echo "== starting PVSS00qel -num 1 -event $address -first_ID V2_01 -last_ID V2_04"
setsid "$build/handler/PVSS00qel" -num 1 -event "$address" -first_ID V2_01 -last_ID V2_04 \
  >"$rundir/PVSS00qel.log" 2>&1 &
qel_pid=$!
heartbeat_is_one() { [ "$(dpctl get PVSS00qel_1.heart_beat)" = "System1:PVSS00qel_1.heart_beat 1" ]; }
wait_for "PVSS00qel start" heartbeat_is_one

# Records of (kind, address, value, spare): Q registers 0x1005, 0x1006 and
# 0x2010, I2C registers 0x0A1F and 0x0B02, and a record of kind 3 that is skipped.
dump="1,0x1005,0xA5F0,0,1,0x1006,0x80640032,0,1,0x2010,0xFFFFFFF6,0,2,0x0A1F,0x01640C80,0,2,0x0B02,0x1D,0,3,0x1234,0xDEAD,0"
echo "== writing a register dump into $instance.Action.UpdateRegisters.Data"
echo "   $dump"
dpctl set "$instance.Action.UpdateRegisters.Data" "$dump"
decoded() { [ "$(dpctl get "$instance.Parameter.Readings.Bus.Count")" = "System1:$instance.Parameter.Readings.Bus.Count 7" ]; }
wait_for "decoding" decoded
echo "== register readings"
dpctl get "$instance.Register.Readings"
echo "== decoded parameters"
dpctl get "$instance.Parameter.Readings"

echo "== PVSS00qel log (Ctrl-C stops the manager, then the server)"
tail -n +1 -f "$rundir/PVSS00qel.log" &
tail_pid=$!
wait "$qel_pid" || true
qel_pid=""
echo "== PVSS00qel has ended"
