#!/usr/bin/env bash
# Checks that shipped Linux programs need nothing but the C library's own files, and that the
# newest C library version they ask for is the one the README states:
#
#   tests/linux/needs.sh <program>...
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# "... the GNU C library (glibc) 2.34 or newer ..."
stated=$(grep -o 'glibc) [0-9.]* or newer' "$src/README.md" | head -n1 | cut -d' ' -f2 || true)
[ -n "$stated" ] || { echo "needs: the README states no oldest C library" >&2; exit 1; }

fail=0
for bin in "$@"; do
  others=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -v -x -E 'libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-(x86-64\.so\.2|aarch64\.so\.1)' ||
    true)
  if [ -n "$others" ]; then
    echo "needs: $bin needs $(echo $others)" >&2
    fail=1
  fi
  newest=$(readelf -W --version-info "$bin" | grep -o 'Name: GLIBC_[0-9.]*' | cut -d_ -f2 |
    sort -V | tail -n1)
  if [ "$newest" != "$stated" ]; then
    echo "needs: $bin asks for glibc $newest, the README states $stated" >&2
    fail=1
  fi
  echo "needs: $bin: $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')glibc $newest"
done
exit $fail
