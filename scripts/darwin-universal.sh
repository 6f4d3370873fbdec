#!/usr/bin/env bash
# Builds the shipped macOS program for both processors, cross-built with Zig (presets
# release-darwin-arm64 and release-darwin-amd64, libraries from scripts/deps.sh darwin-<arch>),
# joins them with llvm-lipo into one universal file, puts that into the app bundle named by
# the identity settings ("Morvika Updater.app" unless set) and zips the bundle
# (scripts/darwin-bundle.py): the darwin-universal asset of the release tool.
#
#   scripts/darwin-universal.sh <build folder> <out.zip> [cmake -D settings...]
#
# The settings go to both configurations (a maker's site, keys and extension, as for the
# other presets, the identity's names too). Under <build folder>: arm64/ and amd64/ (the two
# builds), the universal morvika-updater and the bundle. The program carries an ad-hoc signature only (Zig's linker
# adds it; Apple processors run nothing unsigned): a maker signs the bundle with their
# Developer ID on a Mac before publishing it (docs/makers.md).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/darwin-universal.sh <build folder> <out.zip> [cmake -D settings...]" >&2
  exit 1
fi
mkdir -p "$1" "$(dirname "$2")"
build=$(cd "$1" && pwd)
out=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
cd "$(dirname "$0")/.."

lipo=$(command -v llvm-lipo || ls /usr/lib/llvm-*/bin/llvm-lipo 2>/dev/null | sort -V | tail -n1)
[ -n "$lipo" ] || { echo "darwin-universal: no llvm-lipo (package llvm)" >&2; exit 1; }

for arch in arm64 amd64; do
  scripts/deps.sh "darwin-$arch"
  cmake --preset "release-darwin-$arch" -B "$build/$arch" "$@" >/dev/null
  cmake --build "$build/$arch" --target morvika-updater
done
"$lipo" -create -output "$build/morvika-updater.tmp" \
  "$build/arm64/src/app/morvika-updater" "$build/amd64/src/app/morvika-updater"
mv "$build/morvika-updater.tmp" "$build/morvika-updater"

scripts/darwin-bundle.py "$build/arm64/generated" "$build/morvika-updater" "$build" "$out"
echo "darwin-universal: $out ($(stat -c %s "$out") bytes; program $(stat -c %s "$build/morvika-updater") bytes)"
