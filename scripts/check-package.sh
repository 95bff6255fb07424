#!/usr/bin/env bash
# Builds the Debian packages with CPack (pvss00qel, libapilib-dev and
# pvss00qel-dbgsym), checks them with lintian (no error, no warning),
# unpacks them into a scratch root (dpkg -x, no installation), runs the
# programs from there, and runs the removal script on a scratch root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# lintian is needed here only, not by the build.
if ! dpkg -s lintian >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq lintian
fi
build=build/install  # scripts/build-install-tree.sh, shared with check-install.sh
root=$(mktemp -d "${TMPDIR:-/tmp}/qel-package-XXXXXX")
trap 'rm -rf "$root"' EXIT
t() { timeout 600 "$@"; }
fail() { echo "check-package: $*" >&2; exit 1; }

echo "== building the packages in $build"
multiarch=$(bash scripts/build-install-tree.sh)
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && t cpack -G DEB >/dev/null)
programs_deb=$(ls "$build"/pvss00qel_*.deb)
dev_deb=$(ls "$build"/libapilib-dev_*.deb)
dbgsym_deb=$(ls "$build"/pvss00qel-dbgsym_*.deb)
for deb in "$programs_deb" "$dev_deb" "$dbgsym_deb"; do
  echo "== $deb"
  dpkg-deb --field "$deb" Package Version Section Depends
done

echo "== lintian"
# CI runs it as root, which lintian warns about on standard error only.
t lintian --fail-on error,warning \
  "$programs_deb" "$dev_deb" "$dbgsym_deb" || fail "lintian reports errors or warnings"

for deb in "$programs_deb" "$dev_deb" "$dbgsym_deb"; do
  dpkg -x "$deb" "$root"
done
package_version=$(dpkg-deb --field "$programs_deb" Version)
changelog_version=$(zcat "$root/usr/share/doc/pvss00qel/changelog.gz" | sed -n '1s/.*(\(.*\)).*/\1/p')
[ "$changelog_version" = "$package_version" ] ||
  fail "the changelog's first entry is $changelog_version, the package $package_version"

# Every program prints the package's version (PVSS00qel with the platform's
# single dash), has its manual page and its completion, and is stripped,
# its debug information in the -dbgsym package.
programs=$(dpkg-deb --contents "$programs_deb" | awk '$6 ~ /^\.\/usr\/bin\// { sub(/.*\//, "", $6); print $6 }')
[ -n "$programs" ] || fail "the package holds no program"
for program in $programs; do
  option=--version
  [ "${program#PVSS00}" != "$program" ] && option=-version
  version=$(t "$root/usr/bin/$program" $option) || fail "$program $option failed"
  echo "$version"
  [ "$version" = "$program $package_version" ] || fail "$program $option: $version"
  [ -e "$root/usr/share/man/man1/$program.1.gz" ] || fail "$program has no manual page"
  [ -e "$root/usr/share/bash-completion/completions/$program" ] || fail "$program has no completion"
  build_id=$(readelf -n "$root/usr/bin/$program" | awk '/Build ID/ { print $3 }')
  [ -e "$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] ||
    fail "the debug information of $program is not in the -dbgsym package"
done
t "$root/usr/bin/dpctl" --help | head -n 1 | grep -q '^usage: dpctl' || fail "dpctl --help"

# What goes where: the programs with their units, ApiLib in the -dev package.
in_package() {  # in_package DEB FILE...: each FILE is in DEB
  local deb=$1 contents
  shift
  contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
  for f in "$@"; do
    grep -qxF "./$f" <<<"$contents" || fail "$f is not in $(basename "$deb")"
  done
}
in_package "$programs_deb" usr/lib/systemd/system/dpserver.service usr/lib/systemd/system/PVSS00qel@.service \
  usr/lib/sysusers.d/pvss-qel.conf usr/share/doc/pvss00qel/copyright usr/share/doc/pvss00qel/changelog.gz \
  usr/share/pvss00qel/examples/project.json usr/share/doc/pvss00qel/project-file.md
in_package "$dev_deb" "usr/lib/$multiarch/libapilib.a" "usr/lib/$multiarch/libapilib_platform.a" \
  "usr/lib/$multiarch/cmake/ApiLib/ApiLibConfig.cmake" "usr/lib/$multiarch/pkgconfig/apilib.pc" \
  usr/include/apilib/ApiManager.h usr/share/doc/libapilib-dev/copyright usr/share/doc/libapilib-dev/apilib.md \
  usr/share/pvss00qel/examples/echo_manager/echo_manager.cpp
if dpkg-deb --contents "$programs_deb" | grep -q '\.a$\|/include/'; then
  fail "ApiLib's libraries or headers are in the programs' package"
fi
grep -q '^ExecStart=/usr/bin/dpserver ' "$root/usr/lib/systemd/system/dpserver.service" ||
  fail "dpserver.service does not start /usr/bin/dpserver"

# Removal stops the units (prerm) and disables them (postrm): the links
# that `systemctl enable` made go, other units' links stay.
control=$root/control
dpkg-deb -e "$programs_deb" "$control"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "the package has no $script"
done
grep -q 'deb-systemd-invoke stop .PVSS00qel@\*\.service' "$control/prerm" || fail "prerm stops no manager"
grep -q 'deb-systemd-invoke stop dpserver\.service' "$control/prerm" || fail "prerm does not stop dpserver"
fake=$root/fake-root
wants=$fake/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
for unit in dpserver.service PVSS00qel@1.service PVSS00qel@2.service other.service; do
  ln -s "/usr/lib/systemd/system/$unit" "$wants/$unit"
done
DPKG_ROOT=$fake sh "$control/postrm" remove || fail "postrm remove failed"
left=$(ls "$wants")
[ "$left" = other.service ] || fail "after postrm remove the wants folder holds: $left"
echo "check-package: passed"
