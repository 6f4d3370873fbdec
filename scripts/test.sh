#!/usr/bin/env bash
# Installs what the project needs, builds the dev preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/ccache.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
