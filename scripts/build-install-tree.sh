#!/usr/bin/env bash
# Configures and builds build/install, the tree that check-install.sh
# installs from and check-package.sh packages: optimised with debug
# information (which the package moves into its -dbgsym package), no tests
# or benchmarks, the libraries in Debian's multiarch folder, where
# pkg-config and CMake find them. Prints the multiarch folder's name.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
timeout 600 cmake -S . -B build/install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=OFF \
  -DQEL_BUILD_BENCH=OFF -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" >/dev/null
timeout 600 cmake --build build/install -j "$jobs" >/dev/null
echo "$multiarch"
