#!/usr/bin/env bash
# Watch a whole update on this machine: a throwaway signing key, a release 1.1.0 of the
# sample extension served over HTTPS on loopback, version 1.0.0 loaded into headless Chromium
# with a new profile in a temporary home, the updater finding it through the profile the
# browser wrote and updating it, the running extension reloading itself, and a rollback.
# Where Chromium cannot start, a hand-written Chrome profile stands in for the browser.
#
# Everything is made inside one temporary folder, removed on the way out together with the
# server and the browser; only the build directory build/demo stays.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

scripts/setup.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/morvika-demo.XXXXXX")
server_pid=""
browser_pid=""
# Closing its input makes the browser session close the browser and end.
close_browser() {
  [ -n "$browser_pid" ] || return 0
  [ -z "${BROWSER[1]:-}" ] || eval "exec ${BROWSER[1]}>&-"
  wait "$browser_pid" 2>/dev/null || true
  browser_pid=""
}
cleanup() {
  close_browser
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

build=build/demo
release="$build/tools/morvika-release"
updater="$build/src/app/morvika-updater"
session="$build/tests/e2e/morvika-browser-session"

step "Building the release tool"
cmake --preset dev -B "$build" >/dev/null
cmake --build "$build" --target morvika-release

step "Making a throwaway signing key"
pub=$("$release" keygen --out "$work/signing.key")
echo "public key: $pub"

step "Building the updater so that it trusts only that key (development hooks on)"
cmake --preset dev -B "$build" "-DMORVIKA_PUBLIC_KEYS=$pub" >/dev/null
cmake --build "$build" --target morvika-updater morvika-release morvika-browser-session
started=$(date +%s)

step "Making release 1.1.0 of the sample extension"
mkdir -p "$work/release"
cp -R examples/morvika-extension "$work/release/"
sed -i 's/"version": "1.0.0"/"version": "1.1.0"/' \
  "$work/release/morvika-extension/manifest.json" "$work/release/morvika-extension/sw-build.json"
"$release" pack-ext "$work/release/morvika-extension" --out "$work/morvika-extension-1.1.0.zip"
"$release" publish-ext --key "$work/signing.key" --zip "$work/morvika-extension-1.1.0.zip" \
  --version 1.1.0 --notes "Demo release" --out "$work/site"
cat "$work/site/downloads/latest.json"

step "Serving it over HTTPS on loopback with a throwaway CA (morvika-release serve)"
TMPDIR="$work" "$release" serve "$work/site" --port 0 >"$work/serve.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -qs '^connect-to: ' "$work/serve.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve.log"; exit 1; }
  sleep 0.1
done
ca_file=$(sed -n 's/^ca-file: //p' "$work/serve.log")
connect_to=$(sed -n 's/^connect-to: //p' "$work/serve.log")
[ -n "$connect_to" ] || { cat "$work/serve.log"; exit 1; }
head -n 4 "$work/serve.log"

home="$work/home"
ext="$home/extensions/morvika-extension"
mkdir -p "$home/extensions"
cp -R examples/morvika-extension "$ext"
ext_id=$("$release" ext-id "$ext/manifest.json" | sed -n 's/^id: //p')

# The browser: a session program that drives headless Chromium over its DevTools pipe and
# answers one line per command (see tests/e2e/browser_session.cpp).
ask() {
  printf '%s\n' "$*" >&"${BROWSER[1]}"
  local line
  IFS= read -r -t 90 line <&"${BROWSER[0]}" || line="error no answer"
  printf '%s\n' "$line"
}
seconds() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }
# Waits until the browser runs version $1 and says how long that took after the updater
# ended (0.0 s: the extension had reloaded before the updater was done).
browser_runs() {
  local answer
  answer=$(ask wait "$ext_id" "$1" 20)
  case "$answer" in
    ok\ *) echo "the browser runs version $1: the extension reloaded itself, $(seconds "${answer#ok }") after the $2 ended" ;;
    *) echo "demo: the browser does not run $1 within 20 s ($answer)" >&2; exit 1 ;;
  esac
}

profile="$home/.config/chromium/Default"
step "Loading version 1.0.0 into headless Chromium (developer mode on, \"Load unpacked\")"
coproc BROWSER {
  env -i "PATH=$PATH" "TMPDIR=$work" "HOME=$home" "XDG_CONFIG_HOME=$home/.config" \
    "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache" \
    "$repo/$session" "$home/.config/chromium" Default "$work/chromium.log"
}
browser_pid=$BROWSER_PID
IFS= read -r -t 90 ready <&"${BROWSER[0]}" || ready="error no answer"
if [ "$ready" = ready ]; then
  loaded=$(ask load "$ext")
  [ "$loaded" = "$ext_id" ] || { echo "demo: Chromium did not load the extension ($loaded)" >&2; exit 1; }
  echo "Chromium loaded extension $ext_id from $ext"
  case "$(ask wait "$ext_id" 1.0.0 20)" in
    ok\ *) echo "the browser runs version $(ask version "$ext_id")" ;;
    *) echo "demo: the extension's worker did not start ($(ask version "$ext_id"))" >&2; exit 1 ;;
  esac
  # Chromium writes its profile's preferences a few seconds after a change.
  recorded=""
  for _ in $(seq 120); do
    recorded=$(grep -lsF "\"$ext\"" "$profile/Secure Preferences" "$profile/Preferences") && break
    sleep 0.25
  done
  [ -n "$recorded" ] || { echo "demo: Chromium did not record the folder in its profile" >&2; exit 1; }
  echo "Chromium recorded the folder in $recorded"
else
  echo "Chromium did not start: ${ready#error }"
  close_browser
fi
if [ -z "$browser_pid" ]; then
  step "NO BROWSER: a hand-written Chrome profile stands in for Chromium"
  mkdir -p "$home/.config/google-chrome/Default"
  cat >"$home/.config/google-chrome/Default/Preferences" <<JSON
{"extensions": {"settings": {"$ext_id": {"path": "$ext", "location": 4, "state": 1}}}}
JSON
  echo "hand-written profile: extension $ext_id loaded from $ext"
fi
grep '"version"' "$ext/manifest.json"

# The updater sees only the temporary home and reaches the local server under the real
# host names through the development build's hooks.
run_updater() {
  local -a env=(
    "PATH=$PATH" "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share"
    "XDG_CACHE_HOME=$home/.cache" "MORVIKA_DEV_CA_FILE=$ca_file" "MORVIKA_DEV_CONNECT_TO=$connect_to"
  )
  local v
  for v in LANG LC_ALL LC_MESSAGES MORVIKA_UPDATER_LANG TERM; do
    [ -n "${!v:-}" ] && env+=("$v=${!v}")
  done
  env -i "${env[@]}" "$repo/$updater" "$@" </dev/null
}

step "Running the updater (it finds the folder by scanning the profile)"
code=0
run_updater || code=$?
echo
echo "exit code: $code"
[ "$code" -eq 0 ] || { echo "demo: the update failed" >&2; exit 1; }
grep '"version"' "$ext/manifest.json"
[ -z "$browser_pid" ] || browser_runs 1.1.0 update

step "Status file written into the extension folder"
cat "$ext/morvika-updater.json"

step "Run log"
cat "$home/.local/share/morvika/updater/update.log"

step "Rolling back (--rollback)"
code=0
run_updater --rollback || code=$?
echo
echo "exit code: $code"
[ "$code" -eq 0 ] || { echo "demo: the rollback failed" >&2; exit 1; }
grep '"version"' "$ext/manifest.json"
[ -z "$browser_pid" ] || browser_runs 1.0.0 rollback
close_browser
tail -n 1 "$home/.local/share/morvika/updater/update.log"

step "Requests the server saw"
grep -E '^(GET|HEAD) ' "$work/serve.log" || true

echo
echo "Done in $(($(date +%s) - started)) s after the build. Everything temporary is removed now."
