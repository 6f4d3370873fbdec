#!/usr/bin/env bash
# Watch a whole update on this machine: a throwaway signing key, a release 1.1.0 of the
# sample extension served over HTTPS on loopback, version 1.0.0 loaded in a temporary
# Chrome profile, the updater finding and updating it, and a rollback.
#
# Everything is made inside one temporary folder, removed on the way out together with the
# server; only the build directory build/demo stays.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

scripts/setup.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/morvika-demo.XXXXXX")
server_pid=""
cleanup() {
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

step "Building the release tool"
cmake --preset dev -B "$build" -DMORVIKA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target morvika-release

step "Making a throwaway signing key"
pub=$("$release" keygen --out "$work/signing.key")
echo "public key: $pub"

step "Building the updater so that it trusts only that key (development hooks on)"
cmake --preset dev -B "$build" -DMORVIKA_BUILD_TESTS=OFF "-DMORVIKA_PUBLIC_KEYS=$pub" >/dev/null
cmake --build "$build" --target morvika-updater morvika-release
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

step "Loading version 1.0.0 into a Chrome profile of a temporary home"
home="$work/home"
ext="$home/extensions/morvika-extension"
mkdir -p "$home/extensions" "$home/.config/google-chrome/Default"
cp -R examples/morvika-extension "$ext"
ext_id=$("$release" ext-id "$ext/manifest.json" | sed -n 's/^id: //p')
cat >"$home/.config/google-chrome/Default/Preferences" <<JSON
{"extensions": {"settings": {"$ext_id": {"path": "$ext", "location": 4, "state": 1}}}}
JSON
echo "extension $ext_id loaded from $ext"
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
tail -n 1 "$home/.local/share/morvika/updater/update.log"

step "Requests the server saw"
grep -E '^(GET|HEAD) ' "$work/serve.log" || true

echo
echo "Done in $(($(date +%s) - started)) s after the build. Everything temporary is removed now."
