#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it into a scratch root
# (dpkg -x, no installation) and runs the programs from there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
build=build/install  # the same build as check-install.sh
root=$(mktemp -d "${TMPDIR:-/tmp}/qel-package-XXXXXX")
trap 'rm -rf "$root"' EXIT
t() { timeout 600 "$@"; }

echo "== building the package in $build"
t cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
t cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && t cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
echo "== $deb"
dpkg-deb --field "$deb" Package Version Depends
dpkg -x "$deb" "$root"

fail() { echo "check-package: $*" >&2; exit 1; }
package_version=$(dpkg-deb --field "$deb" Version)
# Every program prints the package's version (PVSS00qel with the platform's
# single dash).
for program in dpserver dpctl qelcheck qelview PVSS00qel; do
  option=--version
  [ "$program" = PVSS00qel ] && option=-version
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is missing"
  version=$(t "$root/usr/bin/$program" $option) || fail "$program $option failed"
  echo "$version"
  [ "$version" = "$program $package_version" ] || fail "$program $option: $version"
done
t "$root/usr/bin/dpctl" --help | head -n 1 | grep -q '^usage: dpctl' || fail "dpctl --help"
for f in usr/lib/libapilib.a usr/lib/cmake/ApiLib/ApiLibConfig.cmake \
  usr/lib/pkgconfig/apilib.pc usr/include/apilib/ApiManager.h usr/lib/systemd/system/dpserver.service \
  usr/lib/systemd/system/PVSS00qel@.service usr/share/doc/pvss00qel/LICENSE; do
  [ -e "$root/$f" ] || fail "$f is missing"
done
grep -q '^ExecStart=/usr/bin/dpserver ' "$root/usr/lib/systemd/system/dpserver.service" ||
  fail "dpserver.service does not start /usr/bin/dpserver"
echo "check-package: passed"
