#!/usr/bin/env bash
# scripts/setup.sh while another process holds the package manager's lock, as apt does while
# unattended upgrades run on a new machine: it waits for the lock and then goes on. apt locks
# /var/lib/dpkg/lock-frontend with fcntl record locks (flock(1) takes another kind, which apt
# does not see), so the holder here is a small Python process. setup.sh runs apt for one
# package already installed, with --no-upgrade: the apt path runs and the machine stays as
# it was.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
lock=/var/lib/dpkg/lock-frontend
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null || [ ! -e "$lock" ]; then
  echo "setup lock: needs root and apt" >&2
  exit 77
fi
work=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Holds the lock for $1 seconds; "held" on its output once it has it.
hold() {
  python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
' "$lock" "$1" > "$work/held" &
  holder=$!
  for _ in $(seq 200); do
    grep -q held "$work/held" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "setup lock: could not take the lock" >&2
  exit 1
}

fail=0
# The lock is really held: apt told not to wait gives up at once.
hold 30
if MORVIKA_APT_WAIT=0 "$src/scripts/setup.sh" --no-upgrade coreutils 2>"$work/nowait"; then
  echo "setup lock: apt went on while another process held the lock" >&2
  fail=1
fi
grep -q "lock" "$work/nowait" || { echo "setup lock: no word of the lock:" >&2; cat "$work/nowait" >&2; fail=1; }
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=

# Held for 4 seconds: setup.sh waits, then succeeds.
hold 4
start=$(date +%s%N)
if ! "$src/scripts/setup.sh" --no-upgrade coreutils 2>"$work/wait"; then
  echo "setup lock: setup.sh failed while waiting for the lock:" >&2
  cat "$work/wait" >&2
  fail=1
fi
waited=$(( ($(date +%s%N) - start) / 1000000 ))
if kill -0 "$holder" 2>/dev/null; then
  echo "setup lock: setup.sh ended while the lock was still held" >&2
  fail=1
fi
[ "$waited" -ge 2500 ] || { echo "setup lock: setup.sh took only $waited ms" >&2; fail=1; }
wait "$holder" 2>/dev/null || true; holder=
[ $fail -eq 0 ] && echo "setup lock: setup.sh waited $waited ms for the lock and went on"
exit $fail
