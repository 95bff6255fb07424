#!/usr/bin/env bash
# Builds the libraries and programs with clang's thread-safety analysis
# (the thread-safety preset): every use of an annotated lock is checked
# against what it guards, and any finding fails the build. The tests are
# left out: they take the re-entrant process lock twice in one function on
# purpose, which the analysis reports.
# Without clang++ the check is skipped with a line saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "thread-safety.sh: clang++ not found; the lock analysis skipped"
  exit 0
fi
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$jobs"
