#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-19 under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset "fuzz") and runs each on its seed corpus for a fixed
# time. Any crash, sanitizer report, leak or broken check fails the script; the input that
# found it is left in build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh                  # CI: 10 seconds per target
#   scripts/fuzz.sh 600              # longer: 10 minutes per target
#   scripts/fuzz.sh 600 zip release  # only these targets
#
# New inputs that add coverage collect in build/fuzz/corpus/<target>/ (not in the
# committed seeds); copy the useful ones to fuzz/corpus/<target>/ by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(release profile state flags version zip ranges patch backup manifest)

# Debian 12's clang 14 cannot compile std::expected; clang 19 is in bookworm.
if ! command -v clang++-19 >/dev/null || [ ! -d /usr/lib/llvm-19/lib/clang/19/lib/linux ]; then
  scripts/setup.sh
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "fuzz: installing clang-19 and libclang-rt-19-dev" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The targets' scratch folders go under TMPDIR: in memory where the system offers it, and
# removed afterwards (libFuzzer ends without running the targets' own clean-up).
base="${TMPDIR:-/tmp}"
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
scratch="$(mktemp -d "$base/morvika-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
declare -A dict=([release]=json [profile]=json [state]=json [flags]=flags [version]=version [zip]=zip [ranges]=ranges
  [patch]=json [backup]=json [manifest]=json)
# The most one allocation of a target may take, in MiB (else the whole limit below): a patch's
# frames are held to 16 MiB of header and 1 MiB of files, their windows to twice that.
declare -A mallocLimit=([patch]=64)
status=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  mkdir -p "$work" "$findings"
  echo "fuzz: $t for ${seconds}s" >&2
  if ! TMPDIR="$scratch" ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb="${mallocLimit[$t]:-2048}" \
    -print_final_stats=1 -dict="fuzz/dict/${dict[$t]}.dict" -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$t" 2>"build/fuzz/$t.log"; then
    echo "fuzz: $t FAILED; see build/fuzz/$t.log and $findings/" >&2
    tail -n 40 "build/fuzz/$t.log" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
    "build/fuzz/$t.log" | sed "s/^/fuzz: $t /" >&2 || true
done
exit $status
