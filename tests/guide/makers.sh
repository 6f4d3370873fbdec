#!/usr/bin/env bash
# Runs the maker's guide (docs/makers.md) as a maker would: every ```sh block in order in one
# shell, in a throwaway working folder with a copy of the source, a made-up extension, a
# throwaway signing key and home, and the guide's own ```nginx configuration served on
# loopback with a test CA (curl reaches it under the guide's host names through ~/.curlrc),
# from the folder the guide's upload copies the site to (its UPLOAD, here a local folder).
# Then checks what a user's updater would get from that server. It installs nothing: every
# package it needs comes from scripts/setup.sh, run before the build.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
guide=$src/docs/makers.md

work=$(mktemp -d)
# The guide runs in a subshell of its own, so every server it starts writes its process id
# to this file, and the test ends each of them by that id: on success, on failure, and when
# the test itself is interrupted or terminated.
servers=$work/servers.pids
: > "$servers"
guide_pid=
stop_servers() {
  local pid
  while read -r pid; do
    kill "$pid" 2>/dev/null || true  # nginx's fast shutdown takes its worker with it
  done < "$servers"
  while read -r pid; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done < "$servers"
}
cleanup() {
  if [ -n "$guide_pid" ]; then kill -- -"$guide_pid" 2>/dev/null || true; wait "$guide_pid" 2>/dev/null || true; fi
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# nginx workers run as nobody when this runs as root: they must reach the published files.
chmod 755 "$work"
cd "$work"

# The source as a maker has it (the guide edits CMakeLists.txt when it rotates the key).
mkdir morvika-updater
tar -C "$src" --exclude=./build --exclude=./.cache --exclude=./.git -cf - . | tar -C morvika-updater -xf -

# The maker's extension, still without the "key" the guide gives it.
mkdir my-extension
cat > my-extension/manifest.json <<JSON
{
  "manifest_version": 3,
  "name": "My extension",
  "version": "1.0.0",
  "background": {"service_worker": "background.js"}
}
JSON
echo "// my extension" > my-extension/background.js

export HOME=$work/home CURL_HOME=$work/home MORVIKA_NO_INSTALL=1
mkdir -p "$HOME"

# Serves the configuration given on standard input: its listen, certificate and root lines
# turned to a loopback port, a test certificate for the hosts and the uploaded ./served.
guide_nginx() {
  local block conf dir=$work/nginx port
  block=$(cat)
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=makers guide test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$SITE" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s,DNS:%s\nextendedKeyUsage=serverAuth\n' "$SITE" "$CDN" > "$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
  local user=
  [ "$(id -u)" = 0 ] && user="user nobody nogroup;"
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    conf=$(printf '%s\n' "$block" | sed \
      -e "s|listen 443 ssl;|listen 127.0.0.1:$port ssl;|" \
      -e "s|ssl_certificate .*;|ssl_certificate $dir/server.pem;|" \
      -e "s|ssl_certificate_key .*;|ssl_certificate_key $dir/server.key;|" \
      -e "s|root .*;|root $work/served;|")
    cat > "$dir/nginx.conf" <<CONF
daemon off;
$user
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$conf
}
CONF
    /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    nginx_pid=$!
    echo "$nginx_pid" >> "$servers"
    for _ in $(seq 100); do
      [ -s "$dir/nginx.pid" ] && break
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -s "$dir/nginx.pid" ]; then
      printf 'cacert = "%s"\nconnect-to = "%s:443:127.0.0.1:%s"\nconnect-to = "%s:443:127.0.0.1:%s"\n' \
        "$dir/ca.pem" "$SITE" "$port" "$CDN" "$port" > "$CURL_HOME/.curlrc"
      return 0
    fi
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  done
  cat "$dir/error.log" >&2
  return 1
}

# The guide as one script: sh blocks verbatim, the nginx block handed to guide_nginx.
script=$work/guide.sh
awk -v served="$work/served" '
  /^```sh$/    { mode = "sh"; next }
  mode == "sh" && /^UPLOAD=/ { print "UPLOAD=" served; next }
  /^```nginx$/ { mode = "nginx"; print "guide_nginx <<'"'"'NGINX_BLOCK'"'"'"; next }
  /^```/ && mode != "" { if (mode == "nginx") print "NGINX_BLOCK"; mode = ""; next }
  mode != "" { print }
' "$guide" > "$script"
grep -q guide_nginx "$script" || { echo "makers guide: no nginx block" >&2; exit 1; }
grep -q "^UPLOAD=$work/served\$" "$script" || { echo "makers guide: no UPLOAD" >&2; exit 1; }

# The reload the guide's worker code promises, seen in a real browser: the trial's copy of
# 1.0.0 is loaded unpacked into headless Chromium (tests/e2e/browser_session.cpp, the second
# argument) before the trial's updater runs, and its worker must then run the new version.
session=${2:-}
guide_ask() {
  printf '%s\n' "$*" >&"${GUIDE_BROWSER[1]}"
  local line
  IFS= read -r -t 90 line <&"${GUIDE_BROWSER[0]}" || line="error no answer"
  printf '%s\n' "$line"
}
guide_browser_load() {  # FOLDER
  [ -n "$session" ] || return 0
  coproc GUIDE_BROWSER { "$session" "$work/chromium" Default "$work/chromium.log"; }
  echo "$GUIDE_BROWSER_PID" >> "$servers"
  local ready
  IFS= read -r -t 90 ready <&"${GUIDE_BROWSER[0]}" || ready="error no answer"
  [ "$ready" = ready ] || { echo "browser: did not start: $ready"; return 1; }
  guide_id=$(guide_ask load "$PWD/$1")
  echo "browser: loaded $guide_id, $(guide_ask wait "$guide_id" 1.0.0 30)"
}
guide_browser_reloaded() {  # VERSION
  [ -n "$session" ] || return 0
  echo "browser: runs $1 after the update: $(guide_ask wait "$guide_id" "$1" 40)"
  echo "browser: $(guide_ask close)"
  # The session reads commands until the end of its input.
  local pid=$GUIDE_BROWSER_PID
  eval "exec ${GUIDE_BROWSER[1]}>&-"
  wait "$pid" 2>/dev/null || true
}
awk '
  /^rm -rf trial && mkdir -p trial\/home && unzip / { print; print "guide_browser_load trial/morvika-extension"; next }
  /^grep .*"version".* trial\/morvika-extension\/manifest.json$/ { print; print "guide_browser_reloaded 1.1.1"; next }
  { print }
' "$script" > "$script.new" && mv "$script.new" "$script"
[ -z "$session" ] || [ "$(grep -c '^guide_browser_' "$script")" = 2 ] ||
  { echo "makers guide: the local trial's folder and its check were not found" >&2; exit 1; }

out=$work/guide.out
# In the background, so that a signal to this test runs its trap at once instead of after
# the guide's last command; in a process group of its own (job control on), so that ending
# the guide ends whatever command it is running too.
set -m
( set -euo pipefail; source "$script" ) > "$out" 2>&1 &
guide_pid=$!
set +m
set +e
wait "$guide_pid"
rc=$?
set -e
guide_pid=
if [ $rc -ne 0 ]; then
  cat "$out"
  echo "makers guide: a command failed (exit $rc)" >&2
  exit 1
fi

fail=0
expect() {  # expect <what> <pattern> <file>
  if ! grep -qE -- "$2" "$3"; then echo "makers guide: $1" >&2; fail=1; fi
}
# The key from ext-key is the manifest's, and the maker's build expects its ID.
grep -q "\"key\": \"$(sed -n 's/^key: //p' extension-key.txt)\"" my-extension/manifest.json ||
  { echo "makers guide: the manifest does not hold ext-key's key" >&2; fail=1; }
expect "ext-id did not explain the ID the first build expects" \
  '^note: this build expects ID [a-p]{32} and marker .* build the updater for this extension' "$out"
expect "the maker's own build does not expect the maker's extension" \
  '^ext-id: this build expects this extension$' "$out"
expect "the worker has no reload code" 'chrome.runtime.reload' my-extension/background.js
expect "a first install did not get the newest release" '^1\.1\.1$' "$out"
expect "the first-install download's updater cannot be run" \
  '^-rwx.* first-install/morvika-updater$' "$out"
expect "the local trial did not update the copy" '^  "version": "1\.1\.1",$' trial/morvika-extension/manifest.json
if [ -n "$session" ]; then
  expect "the trial's copy did not load in Chromium at 1.0.0" '^browser: loaded [a-p]{32}, ok ' "$out"
  expect "the trial's copy did not reload into 1.1.1 in Chromium" '^browser: runs 1\.1\.1 after the update: ok ' "$out"
fi
expect "the local trial's updater did not speak as the maker's product" \
  '^Checking for My Notes updates' "$out"
expect "updater.json's signature not verified from the outside" \
  '^Signature Verified Successfully' "$out"
expect "updater.json's program size not checked" '^program size: OK' "$out"
expect "updater.json's SHA-256 not checked" '^updater.tar.gz: OK' "$out"
if [ -e "$work/served/releases" ]; then
  echo "makers guide: the upload published site/releases/" >&2; fail=1
fi
expect "a release the browser refuses was not refused by name" 'rule version' "$out"
expect "a version published twice with other bytes was not refused" \
  'releases/1.0.0.zip is already published with other bytes' "$out"
expect "the same release again was not a no-op" \
  'the extension 1.0.0 is already published with these bytes; nothing written' "$out"
expect "the bad release was not withdrawn by a higher version" '^  "version": "1.1.1",$' "$out"
expect "the staged release was not published to a tenth" '^  "rollout": 10$' "$out"
expect "the staged release did not reach everyone" '^  "rollout": 100$' "$out"
expect "signature not verified from the outside" '^Signature Verified Successfully' "$out"
expect "SHA-256 not checked from the outside" '^release.zip: OK' "$out"
expect "size not checked from the outside" '^size: OK' "$out"
expect "latest.json served without its content type" '^[Cc]ontent-[Tt]ype: application/json' "$out"
expect "latest.json served without no-cache" '^[Cc]ache-[Cc]ontrol: no-cache' "$out"
SITE=$(sed -n 's/^SITE=//p' "$guide")
curl -fsSI "https://$SITE/downloads/latest.json.sig" > sig.head
curl -fsSI "https://$SITE/first-install/linux-amd64.zip" > first.head
expect "the first-install download may be cached though it changes" \
  '^[Cc]ache-[Cc]ontrol: no-cache' first.head
expect "the signature may be cached" '^[Cc]ache-[Cc]ontrol: no-cache' sig.head
zip=$(sed -n 's/^  "file": "\(.*\)",$/\1/p' latest.json)
curl -fsSI "https://$SITE$zip" > zip.head
expect "the release zip is not served as a zip" '^[Cc]ontent-[Tt]ype: application/zip' zip.head
expect "the release zip is not cached for good" 'immutable' zip.head
curl -fsS -r 100- "https://$SITE$zip" -D zip.range -o /dev/null
expect "no range requests" '^HTTP/[0-9.]+ 206' zip.range
# What the server holds is what the upload copied, documents and files alike.
curl -fsS "https://$SITE/downloads/latest.json" > served.json
cmp -s served.json "$work/served/downloads/latest.json" ||
  { echo "makers guide: the server does not serve the uploaded latest.json" >&2; fail=1; }
# A release file that is not there: an error that no cache may keep.
curl -sSI "https://$SITE/downloads/not-there.zip" > missing.head
expect "a missing release file is not a 404" '^HTTP/[0-9.]+ 404' missing.head
expect "a 404 may be cached" '^[Cc]ache-[Cc]ontrol: no-store' missing.head
if grep -qi 'immutable\|max-age' missing.head; then
  echo "makers guide: a 404 is sent with the release files' year-long header" >&2; fail=1
fi

# After the rotation: the updater trusts both keys, latest.json is signed by the new one.
(printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; base64 -d signing-2.pub) > signing-2.der
base64 -d site/downloads/latest.json.sig > new.sig
openssl pkeyutl -verify -pubin -keyform DER -inkey signing-2.der -rawin \
  -in site/downloads/latest.json -sigfile new.sig > rotate.out 2>&1 || true
expect "latest.json is not signed by the new key" '^Signature Verified Successfully' rotate.out
[ "$(build/src/app/morvika-updater --version)" = 1.0.3 ] ||
  { echo "makers guide: the rotated updater has no new version" >&2; fail=1; }

# Two makers' updaters on one home: the maker's, built by the guide, and this project's own
# (the first argument, when given), each switching automatic updates on with a stand-in
# systemctl, then the project's switched off. Each keeps its own data folder, installed copy
# and units, and the other's stay as they were.
if [ -n "${1:-}" ]; then
  side=$work/side
  mkdir -p "$side/home" "$side/bin"
  cat > "$side/bin/systemctl" <<STUB
#!/bin/sh
printf '%s\\n' "\$*" >> '$side/systemctl.calls'
STUB
  # This project's own extension, for its own updater.
  cp -r morvika-updater/examples/morvika-extension "$side/morvika-extension"
  chmod +x "$side/bin/systemctl"
  both() {  # both <updater> <args...>: in the shared home, English texts
    (cd "$side" && env -i HOME="$side/home" PATH="$side/bin:/usr/bin:/bin" \
      MORVIKA_UPDATER_LANG=en "$@")
  }
  units=$side/home/.config/systemd/user
  mine=$side/home/.local/share/my-notes/updater
  theirs=$side/home/.local/share/morvika/updater
  both "$work/build/src/app/morvika-updater" --auto on --dir "$work/first-install/morvika-extension" \
    > side.out 2>&1 || { cat side.out >&2; fail=1; }
  both "$1" --auto on --dir "$side/morvika-extension" >> side.out 2>&1 ||
    { cat side.out >&2; fail=1; }
  expect "the maker's updater did not switch on under its name" \
    '^Automatic updates are on. My Notes checks' side.out
  expect "the other updater did not switch on under its name" \
    '^Automatic updates are on. Morvika checks' side.out
  cmp -s "$mine/my-notes-updater" build/src/app/morvika-updater ||
    { echo "makers guide: the maker's installed copy is not its own" >&2; fail=1; }
  cmp -s "$theirs/morvika-updater" "$1" ||
    { echo "makers guide: the other maker's installed copy is not its own" >&2; fail=1; }
  expect "the maker's updater does not remember its folder" first-install "$mine/targets.json"
  expect "the other updater does not remember its folder" side/morvika-extension \
    "$theirs/targets.json"
  if grep -q first-install "$theirs/targets.json" || grep -q side/ "$mine/targets.json"; then
    echo "makers guide: the two updaters share remembered folders" >&2; fail=1
  fi
  expect "the maker's timer does not start the maker's copy" "$mine/my-notes-updater" \
    "$units/my-notes-updater.service"
  expect "the other timer does not start its copy" "$theirs/morvika-updater" \
    "$units/morvika-updater.service"
  both "$1" --auto off >> side.out 2>&1 || { cat side.out >&2; fail=1; }
  if [ -e "$units/morvika-updater.timer" ] || [ ! -e "$units/my-notes-updater.timer" ] ||
     [ ! -e "$mine/my-notes-updater" ]; then
    echo "makers guide: switching one updater off touched the other's schedule or copy" >&2
    fail=1
  fi
  expect "the schedulers were not each told about their own timer" \
    '^--user enable --now my-notes-updater.timer$' "$side/systemctl.calls"
  expect "the other updater did not take its own timer away" \
    '^--user disable --now morvika-updater.timer$' "$side/systemctl.calls"
fi

# Every server the guide started ends here; none may outlive the test.
port=$(sed -n 's/^connect-to = ".*:443:127.0.0.1:\([0-9]*\)"$/\1/p' "$CURL_HOME/.curlrc" | head -n1)
stop_servers
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "makers guide: port $port still answers after the test" >&2
  fail=1
fi
if left=$(pgrep -a -f -- "$work/"); then
  echo "makers guide: still running after the test:" >&2
  echo "$left" >&2
  fail=1
fi

if [ $fail -ne 0 ]; then cat "$out"; exit 1; fi
echo "makers guide: every command ran and the published release checks out"
