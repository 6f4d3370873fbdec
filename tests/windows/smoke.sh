#!/usr/bin/env bash
# Smoke run of the Windows executable under wine:
#   - --version answers through the windowed program's redirected standard output;
#   - command-line mistakes print the error and the usage line and exit with 1;
#   - an update with --dir against a loopback HTTPS server (real TLS through Schannel), and
#     one of a folder found through a browser profile; the data folder, the extension folders
#     and the profile's record all have Korean names, which must survive every path the
#     program builds;
#   - the run lock of a live Windows process gives exit code 7 (OpenProcess), a dead one
#     is broken;
#   - --auto on installs the copy and registers the task (written as UTF-16) with wine's
#     schtasks.exe, --auto off deletes both;
#   - the installed copy is replaced, or switched off, while it runs: the running file is
#     moved to ".old", which the next clean-up removes;
#   - started as a person starts it (console_driver.exe): double-clicked, with no console and
#     no standard handles, it opens its own console, shows the Korean texts, takes a typed
#     Korean path and a typed "네", waits for Enter; a "powershell.exe" beside it or in the
#     current folder never runs; from consoles with code pages 437 and 949 the Korean error
#     texts read back right;
#   - a junction (under wine 8: a host link to a folder, which wine shows as a reparse point)
#     inside an extension folder is neither copied, nor entered, nor emptied by an update and
#     a rollback.
#
# Usage: smoke.sh MorvikaUpdater.exe helper.exe morvika-release console_driver.exe
# WINEPREFIX may name a prepared wine prefix (scripts/windows-test.sh makes one in which the
# Task Scheduler service can start); a persistent wineserver makes each start fast.
set -euo pipefail

exe=$(realpath "$1")
helper=$(realpath "$2")
release=$(realpath "$3")
driver=$(realpath "$4")
src=$(cd "$(dirname "$0")/../.." && pwd)

export WINEDEBUG=-all
# Wine turns the command line and the environment into UTF-16 by the locale's encoding.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

work=$(mktemp -d "${TMPDIR:-/tmp}/morvika-winsmoke.XXXXXX")
server_pid=""
sleeper_pid=""
old_local=""
cleanup() {
  for p in $sleeper_pid $server_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "$old_local" ]; then
    wine reg add "$volatile" /v LOCALAPPDATA /t REG_SZ /d "$old_local" /f >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}

task_file() {  # the task as wine's scheduler keeps it
  local root
  root=$(wine winepath -u 'C:\windows\system32\tasks' 2>/dev/null | tr -d '\r')
  echo "$root/Morvika Updater"
}
not_grep() {  # not_grep TEXT FILE: FILE does not hold TEXT
  ! grep -qF -- "$1" "$2"
}
not_grep_r() {  # not_grep_r TEXT DIR: no file under DIR holds TEXT
  ! grep -rqF -- "$1" "$2"
}

winpath() {  # a Unix path as wine's drive Z: shows it
  local p=$1
  echo "Z:${p//\//\\}"
}

# Runs the updater under wine with the given arguments; output into $work/out, $work/err;
# the exit code into $rc.
rc=0
run() {
  rc=0
  wine "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
}

# A temporary LOCALAPPDATA. Wine sets it in every process from the user's volatile
# environment in the registry, so it is changed there for the length of the run.
local_app="$work/로컬 데이터"
data=$local_app/Morvika/Updater
mkdir -p "$local_app"
volatile='HKCU\Volatile Environment'
old_local=$(wine reg query "$volatile" /v LOCALAPPDATA 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *LOCALAPPDATA *REG_[A-Z_]* *//p')
wine reg add "$volatile" /v LOCALAPPDATA /t REG_SZ /d "$(winpath "$local_app")" /f >/dev/null

# --- version and command line ---------------------------------------------------------------
run --version
check "--version exits 0" test "$rc" -eq 0
check "--version prints 1.0.2 and a line feed" cmp -s "$work/out" <(printf '1.0.2\n')

# Command-line errors come in the reader's language, which an English Windows (as wine's
# default prefix is) makes English; MORVIKA_UPDATER_LANG stands in for a Korean Windows.
usage='사용: morvika-updater [--background] [--force] [--rollback] [--dir <폴더>] [--auto on|off] [--version]'
MORVIKA_UPDATER_LANG=ko run --nosuch
check "unknown flag exits 1" test "$rc" -eq 1
check "unknown flag message and usage" \
  cmp -s "$work/err" <(printf '없는 옵션 -nosuch\n%s\n' "$usage")
MORVIKA_UPDATER_LANG=ko run foo
check "leftover argument exits 1" test "$rc" -eq 1
check "leftover argument message" \
  cmp -s "$work/err" <(printf '알 수 없는 인자 "foo"\n%s\n' "$usage")
MORVIKA_UPDATER_LANG=ko run --auto=ON
check "bad --auto exits 1" test "$rc" -eq 1
check "bad --auto message" grep -q -- '--auto 는 on 또는 off' "$work/err"
run --nosuch
check "English Windows: unknown flag in English" cmp -s "$work/err" \
  <(printf 'flag provided but not defined: -nosuch\n%s\n' \
    'usage: morvika-updater [--background] [--force] [--rollback] [--dir <folder>] [--auto on|off] [--version]')

# --- an update against a loopback HTTPS server ----------------------------------------------
key=$work/signing.key
cp "$src/tests/fixtures/TEST-ONLY-signing-key.txt" "$key"
chmod 600 "$key"
mkdir -p "$work/release"
cp -R "$src/examples/morvika-extension" "$work/release/"
sed -i 's/"version": "1.0.0"/"version": "1.1.0"/' "$work/release/morvika-extension/manifest.json"
"$release" pack-ext "$work/release/morvika-extension" --out "$work/ext-1.1.0.zip" >/dev/null
"$release" publish-ext --key "$key" --zip "$work/ext-1.1.0.zip" --version 1.1.0 \
  --out "$work/site" >/dev/null

TMPDIR="$work" "$release" serve "$work/site" --port 0 >"$work/serve.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -qs '^connect-to: ' "$work/serve.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
  sleep 0.1
done
ca_file=$(sed -n 's/^ca-file: //p' "$work/serve.log")
# Schannel under wine checks the name against the address it connects to: use localhost.
connect_to=$(sed -n 's/^connect-to: //p' "$work/serve.log" | sed 's/127\.0\.0\.1/localhost/g')
[ -n "$connect_to" ] || { cat "$work/serve.log" >&2; exit 1; }
export MORVIKA_DEV_CA_FILE MORVIKA_DEV_CONNECT_TO
MORVIKA_DEV_CA_FILE=$(winpath "$ca_file")
MORVIKA_DEV_CONNECT_TO=$connect_to

ext=$work/확장/morvika-extension
mkdir -p "$work/확장"
cp -R "$src/examples/morvika-extension" "$ext"
run --dir "$(winpath "$ext")"
check "update exits 0 (out: $(cat "$work/out") err: $(cat "$work/err"))" test "$rc" -eq 0
check "extension updated to 1.1.0" grep -q '"version": "1.1.0"' "$ext/manifest.json"
check "status file written" grep -q '"updated"' "$ext/morvika-updater.json"
check "backup made" test -d "$data/backup"
check "run log written" test -s "$data/update.log"
check "lock released" test ! -e "$data/updater.lock"

# A folder that only a browser profile knows, found by a run without --dir.
found="$work/프로필 확장/morvika-extension"
mkdir -p "$work/프로필 확장"
cp -R "$src/examples/morvika-extension" "$found"
profile="$local_app/Google/Chrome/User Data/Default"
mkdir -p "$profile"
printf '{"extensions":{"settings":{"hkheiohhgjlaapbdbboeappgkgnjeakm":{"path":"%s"}}}}' \
  "$(winpath "$found" | sed 's/\\/\\\\/g')" >"$profile/Preferences"
run
check "update of the profile's folder exits 0 (out: $(cat "$work/out") err: $(cat "$work/err"))" \
  test "$rc" -eq 0
check "profile's folder updated to 1.1.0" grep -q '"version": "1.1.0"' "$found/manifest.json"
check "profile's folder remembered" grep -q '프로필 확장' "$data/targets.json"
rm -rf "$local_app/Google"

# --- started as a person starts it ---------------------------------------------------------
# Typed and shown texts of the Korean catalogue.
ko_checking='Morvika 업데이트 확인 중…'
ko_pick_line='폴더 경로를 넣고 Enter 를 누르세요'
# Wine's schtasks.exe answers /Query with success for any task, so the program takes automatic
# updates for on and offers to turn them off; the typed "네" is the same yes either way. The
# task is registered first, so that turning it off has something to delete.
ko_ask_auto='자동 업데이트가 켜져 있습니다. 끌까요? (y/N)'
ko_auto_off='자동 업데이트를 껐습니다.'
ko_press_enter='Enter 를 누르면 닫힙니다.'
ko_updated='크롬 1곳을 v1.1.0 로 바꿨습니다.'

# Double-clicked in a download folder that also holds a planted "powershell.exe", started with
# another one in the current folder, no browser profile and nothing remembered: the folder
# dialog comes up empty (wine's PowerShell shows none), the path is typed.
downloads="$work/다운로드"
here="$work/현재 폴더"
picked="$work/고른 곳/morvika-extension"
mkdir -p "$downloads" "$here" "$work/고른 곳"
cp "$exe" "$downloads/MorvikaUpdater.exe"
cp "$helper" "$downloads/powershell.exe"
cp "$helper" "$here/powershell.exe"
cp -R "$src/examples/morvika-extension" "$picked"
rm -f "$data/targets.json"
run --auto on --dir "$(winpath "$picked")"
check "--auto on before the double-click run exits 0" test "$rc" -eq 0
rm -f "$data/targets.json"
rc=0
(cd "$here" && MORVIKA_UPDATER_LANG=ko wine "$driver" new "$(winpath "$work/screen.txt")" \
  "wait:$ko_pick_line" "type:$(winpath "$picked")" "wait:$ko_ask_auto" "type:네" \
  "wait:$ko_press_enter" "running:1500" "type:" -- "$(winpath "$downloads/MorvikaUpdater.exe")") \
  2>"$work/err" || rc=$?
screen=$(cat "$work/screen.txt" 2>/dev/null || true)
check "double-click run exits 0 (got $rc: $(cat "$work/err"); screen: $screen)" test "$rc" -eq 0
check "Korean checking line shown" grep -qF "$ko_checking" "$work/screen.txt"
check "Korean summary shown" grep -qF "$ko_updated" "$work/screen.txt"
check "typed Korean path taken: folder updated" grep -q '"version": "1.1.0"' "$picked/manifest.json"
check "typed 네 taken as yes: automatic updates switched" grep -qF "$ko_auto_off" "$work/screen.txt"
check "no planted powershell.exe ran beside the program" test ! -e "$downloads/powershell-ran.txt"
check "no planted powershell.exe ran from the current folder" test ! -e "$here/powershell-ran.txt"
check "typed 네 removed the task" test ! -e "$(task_file)"

# Started from an existing console with a code page that cannot show Korean (437) and with
# the Korean one (949): the Korean error and usage lines read back right from the console.
# (Wine hands a windowed program the console handles of its starter, so it would also ask its
# questions there; a command prompt on Windows gives none, and the program attaches.)
for cp in 437 949; do
  rc=0
  MORVIKA_UPDATER_LANG=ko wine "$driver" "attach:$cp" "$(winpath "$work/screen.txt")" -- \
    "$(winpath "$exe")" --nosuch \
    2>"$work/err" || rc=$?
  check "code page $cp: usage error exits 1 (got $rc: $(cat "$work/err"))" test "$rc" -eq 1
  # The usage line is wider than the console: its first part stands on one row.
  check "code page $cp: Korean usage line" grep -qF '사용: morvika-updater [--background]' \
    "$work/screen.txt"
  rc=0
  MORVIKA_UPDATER_LANG=ko wine "$driver" "attach:$cp" "$(winpath "$work/screen.txt")" -- \
    "$(winpath "$exe")" foo \
    2>"$work/err" || rc=$?
  check "code page $cp: Korean leftover-argument line" grep -qF '알 수 없는 인자 "foo"' "$work/screen.txt"
done

# --- a junction inside an extension folder --------------------------------------------------
outside="$work/바깥 폴더"
mkdir -p "$outside/깊은 곳"
printf 'outside-only-3f9c' >"$outside/keep.txt"
printf 'deep' >"$outside/깊은 곳/deep.txt"
cp -R "$outside" "$work/outside-before"
linked="$work/링크 확장/morvika-extension"
mkdir -p "$work/링크 확장"
cp -R "$src/examples/morvika-extension" "$linked"
wine "$helper" junction "$(winpath "$linked/linked")" "$(winpath "$outside")"
check "junction made" test -e "$linked/linked/keep.txt"
run --dir "$(winpath "$linked")"
check "update beside a junction exits 0 (err: $(cat "$work/err"))" test "$rc" -eq 0
check "update beside a junction: updated" grep -q '"version": "1.1.0"' "$linked/manifest.json"
run --rollback --dir "$(winpath "$linked")"
check "rollback beside a junction exits 0 (err: $(cat "$work/err"))" test "$rc" -eq 0
check "rollback restored 1.0.0" grep -q '"version": "1.0.0"' "$linked/manifest.json"
run --force --dir "$(winpath "$linked")"
check "second update beside a junction exits 0 (err: $(cat "$work/err"))" test "$rc" -eq 0
check "the junction's target is as it was" diff -r "$outside" "$work/outside-before"
check "the junction is still there" test -L "$linked/linked" -o -d "$linked/linked"
check "nothing of the target went into a backup" \
  not_grep_r outside-only-3f9c "$data/backup"

# --- the run lock ---------------------------------------------------------------------------
wine "$helper" sleep "$(winpath "$work/sleeper.pid")" 120 &
sleeper_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sleeper.pid" ] && break
  sleep 0.1
done
pid=$(tr -d '\r\n' <"$work/sleeper.pid")
printf '%s %s\n' "$pid" "$(date +%s)" >"$data/updater.lock"
run --dir "$(winpath "$ext")"
check "lock of a live process: exit 7 (got $rc)" test "$rc" -eq 7
check "lock of a live process is kept" test -e "$data/updater.lock"
kill "$sleeper_pid"
wait "$sleeper_pid" 2>/dev/null || true
sleeper_pid=""
run --dir "$(winpath "$ext")"
check "lock of a dead process is broken (got $rc)" test "$rc" -eq 0
check "lock released after the run" test ! -e "$data/updater.lock"

# --- automatic updates: installed copy and scheduled task -----------------------------------
run --auto on --dir "$(winpath "$ext")"
check "--auto on exits 0 ($(cat "$work/out" "$work/err"))" test "$rc" -eq 0
check "installed copy made" cmp -s "$exe" "$data/MorvikaUpdater.exe"
check "task registered" test -f "$(task_file)"
# Wine keeps its own rewrite of the definition (without triggers and command); what it kept
# shows that it read the UTF-16 file that the updater wrote.
check "task definition read from the UTF-16 file" \
  grep -q '<Description>Morvika extension updater</Description>' "$(task_file)"
check "task settings kept" grep -q '<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>' "$(task_file)"
check "task file removed from the data folder" test ! -e "$data/task.xml"

run --auto off --dir "$(winpath "$ext")"
check "--auto off exits 0 (err: $(cat "$work/err"))" test "$rc" -eq 0
check "task deleted" test ! -e "$(task_file)"
check "installed copy removed" test ! -e "$data/MorvikaUpdater.exe"

# --- replacing the installed copy while it runs ---------------------------------------------
mkdir -p "$data"
cp "$helper" "$data/MorvikaUpdater.exe"
rm -f "$work/sleeper.pid"
wine "$data/MorvikaUpdater.exe" sleep "$(winpath "$work/sleeper.pid")" 120 &
sleeper_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sleeper.pid" ] && break
  sleep 0.1
done
run --auto on --dir "$(winpath "$ext")"
check "--auto on over a running copy exits 0 (err: $(cat "$work/err"))" test "$rc" -eq 0
check "new copy in place" cmp -s "$exe" "$data/MorvikaUpdater.exe"
check "running copy moved to .old" cmp -s "$helper" "$data/MorvikaUpdater.exe.old"
kill "$sleeper_pid"
wait "$sleeper_pid" 2>/dev/null || true
sleeper_pid=""

# Switching off while the installed copy runs: it cannot be deleted, so it is moved aside.
cp "$helper" "$data/MorvikaUpdater.exe"
rm -f "$work/sleeper.pid"
wine "$data/MorvikaUpdater.exe" sleep "$(winpath "$work/sleeper.pid")" 120 &
sleeper_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sleeper.pid" ] && break
  sleep 0.1
done
run --auto off --dir "$(winpath "$ext")"
check "--auto off over a running copy exits 0 (err: $(cat "$work/err"))" test "$rc" -eq 0
check "running copy moved out of the way" test ! -e "$data/MorvikaUpdater.exe"
check "running copy kept as .old" cmp -s "$helper" "$data/MorvikaUpdater.exe.old"
kill "$sleeper_pid"
wait "$sleeper_pid" 2>/dev/null || true
sleeper_pid=""

# The next switch clears the leftover.
run --auto on --dir "$(winpath "$ext")"
check "--auto on again exits 0" test "$rc" -eq 0
run --auto off --dir "$(winpath "$ext")"
check "--auto off exits 0" test "$rc" -eq 0
check ".old removed by the clean-up" test ! -e "$data/MorvikaUpdater.exe.old"
check "installed copy removed again" test ! -e "$data/MorvikaUpdater.exe"

echo "smoke: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
