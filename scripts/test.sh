#!/usr/bin/env bash
# Configures, builds and runs every test. With --sanitize the same suite runs
# under AddressSanitizer and UndefinedBehaviorSanitizer and fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=dev
[ "${1:-}" = "--sanitize" ] && preset=sanitize
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --preset "$preset" -j "$jobs"
