#!/usr/bin/env bash
# Builds the release preset's updater (the shipped, self-contained x86-64 Linux program; its
# libraries come from scripts/deps.sh) and checks that the development seams (a CA file and
# connect-to mappings read from the environment) are compiled out of it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh linux-amd64
cmake --preset release >/dev/null
cmake --build --preset release --target morvika-updater
bin=build/release/src/app/morvika-updater
[ "$("$bin" --version)" = "1.0.2" ] || { echo "release: --version is wrong" >&2; exit 1; }
if grep -aq 'MORVIKA_DEV_' "$bin"; then
  echo "release: the binary still reads MORVIKA_DEV_* from the environment" >&2
  exit 1
fi
echo "release: 1 passed, 0 failed"
