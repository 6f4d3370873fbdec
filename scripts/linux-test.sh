#!/usr/bin/env bash
# Builds the shipped Linux programs, self-contained, for x86-64 (preset release) and 64-bit
# ARM (preset release-arm64, cross-built), and proves them where users run them:
#   1. scripts/check-release.sh and scripts/deps.sh build the static libraries of both (cached
#      under /var/cache/morvika) and the shipped programs;
#   2. tests/linux/needs.sh: the shipped files need nothing but the C library, and no newer
#      one than the README states;
#   3. the test configuration (the release settings with the test signing key) for both, and
#      an earlier version of it for the self-update;
#   4. tests/linux/clean-root.sh: those programs in a minimal Debian 12 under chroot, with
#      each distribution's trust store layout and with none, the ARM one under qemu-user, and
#      the installed copy updating itself.
# Needs root (chroot and port 443 on loopback).
set -euo pipefail
cd "$(dirname "$0")/.."

# Five builds that differ in a few files: the compiler cache (kept with the libraries) makes
# the later ones cheap. Build folders made from here on use it.
export CCACHE_DIR=${CCACHE_DIR:-${MORVIKA_CACHE:-/var/cache/morvika}/ccache} CCACHE_BASEDIR=$PWD
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

# The shipped programs: x86-64 by the acceptance check, then 64-bit ARM.
scripts/check-release.sh
scripts/deps.sh linux-arm64
cmake --preset release-arm64 >/dev/null
cmake --build --preset release-arm64 --target morvika-updater
shipped=(build/release/src/app/morvika-updater build/release-arm64/src/app/morvika-updater)
tests/linux/needs.sh "${shipped[@]}"

# The test configurations sit at the same depth as the shipped ones, so the compiler cache
# serves every file the settings do not change.
keys=$(cat tests/fixtures/TEST-ONLY-signing-key.pub)
cmake --preset release -B build/release-test "-DMORVIKA_PUBLIC_KEYS=$keys" \
  >/dev/null
cmake --build build/release-test --target morvika-updater morvika-release
cmake --preset release -B build/release-test-old "-DMORVIKA_PUBLIC_KEYS=$keys" \
  -DMORVIKA_VERSION_OVERRIDE=0.9.0 >/dev/null
cmake --build build/release-test-old --target morvika-updater
cmake --preset release-arm64 -B build/release-arm64-test \
  "-DMORVIKA_PUBLIC_KEYS=$keys" >/dev/null
cmake --build build/release-arm64-test --target morvika-updater

tests/linux/clean-root.sh build/release-test/src/app/morvika-updater \
  build/release-test-old/src/app/morvika-updater build/release-arm64-test/src/app/morvika-updater \
  build/release-test/tools/morvika-release
for f in "${shipped[@]}"; do
  echo "linux-test: $f ($(stat -c %s "$f") bytes) is ready"
done
