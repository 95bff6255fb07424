#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the fuzz preset, clang) and runs every
# harness for a while on a copy of its seed corpus (fuzz/corpus/<harness>/),
# so the repository is never written. Fails when any harness finds a crash,
# a leak, a timeout or runs out of memory; the input that did it is kept in
# build/fuzz/findings/<harness>/ and the harness's log in build/fuzz/logs/.
#
#   bash scripts/fuzz.sh [--seconds N] [--jobs N] [HARNESS...]
#
# --seconds: time per harness (default 20); --jobs: harnesses run at once
# (default 4); HARNESS: only these (default: every fuzz/*_fuzz.cpp).
# Without clang++ the run is skipped with a line saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=20
jobs=4
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; fuzzing skipped"
  exit 0
fi
if [ ${#harnesses[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    harnesses+=("$(basename "$src" .cpp)")
  done
fi
build_jobs=$(nproc 2>/dev/null || echo 2)
[ "$build_jobs" -gt 6 ] && build_jobs=6
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$build_jobs" --target "${harnesses[@]}"

out=build/fuzz
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-fuzz-corpus-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/logs"

# One harness: its own corpus copy, findings and log. Status 0 when clean.
run_one() {
  local name="$1"
  local corpus="$work/$name"
  mkdir -p "$corpus" "$out/findings/$name"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$corpus/"
  fi
  # close_fd_mask=3: the code's own console output stays out of the log;
  # libFuzzer and the sanitizers still report on their copy of stderr.
  # entropic=0: libFuzzer 14's entropic scheduler spends most of its time
  # updating feature frequencies on harnesses of this size; the plain one
  # runs 3 to 10 times the inputs in the same time, for as much coverage.
  "$out/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -entropic=0 -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
    "$corpus" >"$out/logs/$name.log" 2>&1
}

declare -A pids=()
failed=()
finish() {
  local name="$1"
  if wait "${pids[$name]}"; then
    echo "fuzz: $name clean: $(grep -m1 '^stat::number_of_executed_units' "$out/logs/$name.log" |
      awk '{print $2}') runs in ${seconds} s"
  else
    failed+=("$name")
    echo "fuzz: $name FOUND A FAULT (log: $out/logs/$name.log)"
    tail -n 40 "$out/logs/$name.log"
  fi
  unset "pids[$name]"
}
for name in "${harnesses[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do
    # The oldest running harness ends first: all run for the same time.
    oldest=""
    for n in "${harnesses[@]}"; do
      if [ -n "${pids[$n]:-}" ]; then oldest="$n"; break; fi
    done
    finish "$oldest"
  done
  run_one "$name" &
  pids[$name]=$!
done
for name in "${harnesses[@]}"; do
  if [ -n "${pids[$name]:-}" ]; then finish "$name"; fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every harness ran clean for ${seconds} s"
