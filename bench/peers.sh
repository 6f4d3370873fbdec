#!/usr/bin/env bash
# The program side by side with what a person would do by hand: the up-to-date check against
# curl, a full update of three folders (a flat tree and a deep one) against a
# curl/sha256sum/bsdtar/cp pipeline (with the program's file-system calls per file), the
# extractor against bsdtar -xf, the profile scan against simdjson's DOM parser, in process
# and as whole processes (a run that scans 30 profiles against bench/dom_read), and an update
# by patch or by range requests against curl fetching the zip and rsync -z (bytes on the wire
# and time). Prints
# medians, ratios (program/peer) and peak memory; see bench/peers.py.
#
#   bench/peers.sh [--rounds N] [--only check,update,common,deep,extract,scan,scanrun,delta]
#
# Builds the program as it ships (self-contained) with the development hooks (it reaches
# nginx on loopback under the real host names) into build/peers, keeps generated data in
# build/peers-work, and runs as root: the throwaway CA joins the system's trust store in a
# private mount namespace, so both sides load the system's trust as they would in use.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
need=()
for p in curl libarchive-tools time python3 util-linux rsync; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The bench preset links the program as it ships (self-contained).
scripts/deps.sh linux-amd64
keys=$(sed -n 's/.*"MORVIKA_PUBLIC_KEYS": "\(.*\)".*/\1/p' CMakePresets.json | head -n 1)
cmake --preset bench -B build/peers -DMORVIKA_TEST_HOOKS=ON "-DMORVIKA_PUBLIC_KEYS=$keys" >/dev/null
cmake --build build/peers --target morvika-updater morvika-release extract_bench scan_bench dom_read
mkdir -p build/peers-work
exec unshare --mount --propagation private \
  python3 bench/peers.py --build build/peers --work build/peers-work "$@"
