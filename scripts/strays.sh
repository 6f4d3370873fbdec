#!/usr/bin/env bash
# Finds servers, browsers and programs that tests started and left running.
#
#   scripts/strays.sh snapshot FILE   # before the tests: what already runs
#   scripts/strays.sh check FILE      # after them: fails on any such process not in FILE
#
# A process counts when its name is one the tests start: nginx, Chromium, an rsync daemon,
# the updater, the release tool or a qemu user-mode emulator.
set -euo pipefail
names='^(nginx|chromium|chrome|chrome_crashpad|rsync|morvika-updater|morvika-release|qemu-aarch64.*)$'
list() { ps -eo pid=,comm= | awk -v re="$names" '$2 ~ re { print $1 }' | sort; }

case "${1:-}" in
  snapshot) list > "$2" ;;
  check)
    [ -f "$2" ] || { echo "strays: no snapshot $2" >&2; exit 1; }
    left=$(comm -13 <(sort "$2") <(list | sort))
    # A test's own processes may take a moment to finish ending.
    for _ in $(seq 50); do
      [ -z "$left" ] && break
      sleep 0.1
      left=$(comm -13 <(sort "$2") <(list | sort))
    done
    if [ -n "$left" ]; then
      echo "strays: the tests left these running:" >&2
      ps -o pid=,ppid=,args= -p "$(echo $left | tr ' ' ',')" >&2 || true
      exit 1
    fi
    echo "strays: none"
    ;;
  *) echo "usage: $0 snapshot|check FILE" >&2; exit 1 ;;
esac
