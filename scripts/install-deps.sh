#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev python3)
packages+=(libsqlite3-dev sqlite3)  # dpserver's state file, and the shell its tests check it with
packages+=(libcpp-httplib-dev)  # the HTTP servers of qelview and dpserver's /metrics
packages+=(prometheus)  # promtool and a Prometheus server for the tests of /metrics
packages+=(chromium)  # qelview's page tests (tests/qelview) run in a headless Chromium
packages+=(iproute2 nftables)  # the hosts and partitions of tests/multihost
packages+=(pkg-config dpkg-dev)  # the install check (pkg-config) and the Debian package's dependencies
packages+=(clang libclang-rt-14-dev)  # the libFuzzer harnesses (scripts/fuzz.sh)
packages+=(bash-completion man-db)  # the completion's test runs its helpers; the manual pages' test runs man
packages+=(systemd)  # systemd-analyze for the unit check; its install starts nothing without systemd running
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
