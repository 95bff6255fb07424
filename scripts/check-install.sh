#!/usr/bin/env bash
# Installs the project into a temporary prefix, builds examples/echo_manager
# from the installed copy three ways (the CMake package, pkg-config, and
# ApiLib's source tree added with add_subdirectory), and runs each build
# against the installed dpserver and dpctl in the end-to-end check of the
# example. Every installed header compiles on its own, and no internal
# header is installed. Every step is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
build=build/install  # scripts/build-install-tree.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
t() { timeout 600 "$@"; }

echo "== building and installing into $prefix"
multiarch=$(bash scripts/build-install-tree.sh)
t cmake --install "$build" --prefix "$prefix" >/dev/null
example=$prefix/share/pvss00qel/examples/echo_manager
for program in PVSS00qel dpserver dpctl; do
  test -x "$prefix/bin/$program" || { echo "check-install: bin/$program is missing" >&2; exit 1; }
done

echo "== the installed headers: each compiles alone, none of the internal ones is there"
for header in "$prefix"/include/apilib/*.h; do
  echo "#include <apilib/${header##*/}>" | t g++ -std=c++17 -fsyntax-only -I"$prefix/include" -x c++ - ||
    { echo "check-install: ${header##*/} does not compile on its own" >&2; exit 1; }
done
for header in apilib/internal/*.h platform/engine/*.h platform/net/*.h; do
  name=${header##*/}
  [ "$name" = DpEngine.h ] && continue # the engine a manager's tests run on
  if [ -e "$prefix/include/apilib/$name" ]; then
    echo "check-install: $header is installed" >&2
    exit 1
  fi
done

echo "== echo_manager with find_package(ApiLib)"
t cmake -S "$example" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
t cmake --build "$work/with-cmake" >/dev/null

echo "== echo_manager with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/$multiarch/pkgconfig
mkdir "$work/with-pkg-config"
# shellcheck disable=SC2046  # the flags are words
t g++ -std=c++17 -Wall -Wextra -o "$work/with-pkg-config/echo_manager" "$example/echo_manager.cpp" \
  $(pkg-config --cflags --libs apilib)

echo "== echo_manager with add_subdirectory"
# A consumer that finds no GoogleTest, Python or nlohmann-json: nothing of
# that may be asked for when ApiLib is not the top-level project.
mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer LANGUAGES CXX)
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_Python3 ON)
set(CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json ON)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark ON)
add_subdirectory("$src" apilib)
add_subdirectory("$example" echo_manager)
CMAKE
t cmake -S "$work/consumer" -B "$work/with-subdirectory" >/dev/null
t cmake --build "$work/with-subdirectory" -j "$jobs" --target echo_manager >/dev/null

for exe in "$work/with-cmake/echo_manager" "$work/with-pkg-config/echo_manager" \
  "$work/with-subdirectory/echo_manager/echo_manager"; do
  echo "== end to end: $exe"
  t python3 tests/e2e/qel_e2e.py --dpserver "$prefix/bin/dpserver" --dpctl "$prefix/bin/dpctl" \
    --qel "$prefix/bin/PVSS00qel" --project "$prefix/share/pvss00qel/examples/project.json" \
    --echo "$exe" --echo-project "$example/echo_project.json" echo_manager
done
echo "check-install: passed"
