#!/usr/bin/env bash
# The self-contained Linux programs on a machine that has nothing but a minimal Debian 12
# (tests/linux/root.sh: no curl, no OpenSSL library, no CA certificates), entered with chroot:
#
#   tests/linux/clean-root.sh <new> <old> <arm64> <release tool>
#
# <new> is an x86-64 build of the test configuration (the release settings with the test
# signing key), <old> the same at an earlier version, <arm64> the test configuration cross-built
# for 64-bit ARM, and <release tool> the tool of that configuration, which publishes the
# releases. The programs have no development seams, so the release server is reached as users
# reach it: nginx on port 443 of a loopback address of its own, which the root's /etc/hosts
# gives the build's real host names, with a certificate of a test CA that only the root's
# trust store holds.
#
#   1. x86-64: --version, an update, a rollback, with the bundle where Debian keeps it;
#   2. the same root laid out as Fedora (the bundle only in /etc/pki/tls/certs): an update;
#   3. no trust store at all: exit 6, and the run log names what is missing;
#   4. 64-bit ARM under qemu-user (the ARM C library copied into the root): --version and
#      an update;
#   5. the installed copy of the earlier version updates itself from the signed updater.json
#      in a background run, and the new copy runs.
# Needs root (chroot, a private mount namespace, port 443).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
new=$(realpath "$1") old=$(realpath "$2") arm64=$(realpath "$3") tool=$(realpath "$4")

fail=0
passed=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "clean-root: FAILED: $what (last run: exit $code)" >&2
    sed 's/^/    /' "$work/out" >&2
    fail=1
  fi
}

base=$("$src/tests/linux/root.sh")
version=$("$new" --version)
old_version=$("$old" --version)

work=$(mktemp -d "${TMPDIR:-/tmp}/morvika-clean-root.XXXXXX")
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# nginx's workers run as nobody and read the published files.
chmod 755 "$work"
root=$work/root
cp -a "$base" "$root"

# --- the release server ---------------------------------------------------------------------
site_host=$(sed -n 's/^MORVIKA_SITE_HOST:STRING=//p' "$(dirname "$tool")/../CMakeCache.txt")
cdn_host=$(sed -n 's/^MORVIKA_CDN_HOST:STRING=//p' "$(dirname "$tool")/../CMakeCache.txt")
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=clean root test CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$site_host" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:%s\nextendedKeyUsage=serverAuth\n' "$site_host" "$cdn_host" \
  >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -days 2 -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null

# Release 1.1.0 of the sample extension, and the updater release <new>.
site=$work/site
mkdir -p "$work/release"
cp -R "$src/examples/morvika-extension" "$work/release/"
sed -i 's/"version": "1.0.0"/"version": "1.1.0"/' \
  "$work/release/morvika-extension/manifest.json" "$work/release/morvika-extension/sw-build.json"
key=$work/signing.key
install -m 0600 "$src/tests/fixtures/TEST-ONLY-signing-key.txt" "$key"
"$tool" pack-ext "$work/release/morvika-extension" --out "$work/ext-1.1.0.zip" >/dev/null
"$tool" publish-ext --key "$key" --zip "$work/ext-1.1.0.zip" --version 1.1.0 --out "$site" \
  --notes "Clean root test" >/dev/null
cp "$new" "$work/morvika-updater"
tar -czf "$work/linux-amd64.tar.gz" -C "$work" morvika-updater
cp "$arm64" "$work/morvika-updater"
tar -czf "$work/linux-arm64.tar.gz" -C "$work" morvika-updater
"$tool" publish-updater --key "$key" --version "$version" --out "$site" \
  --asset "linux-amd64=$work/linux-amd64.tar.gz" --asset "linux-arm64=$work/linux-arm64.tar.gz" \
  >/dev/null
chmod -R a+rX "$site"

# A loopback address of its own, so port 443 is free whatever else runs here.
user=
[ "$(id -u)" = 0 ] && user="user nobody nogroup;"
for _ in 1 2 3 4 5; do
  addr=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
  cat >"$work/nginx.conf" <<CONF
daemon off;
$user
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen $addr:443 ssl;
    server_name $site_host $cdn_host;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $site;
  }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/nginx.pid" ] && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$work/nginx.pid" ] && break
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || { cat "$work/error.log" >&2; exit 1; }

# --- the machine ----------------------------------------------------------------------------
echo "$addr $site_host $cdn_host" >>"$root/etc/hosts"
install -d "$root/opt/morvika/amd64" "$root/opt/morvika/arm64"
install -m 0755 "$new" "$root/opt/morvika/amd64/morvika-updater"
install -m 0755 "$arm64" "$root/opt/morvika/arm64/morvika-updater"
ext=/root/extensions/morvika-extension
mkdir -p "$root/root/extensions"
cp -R "$src/examples/morvika-extension" "$root$ext"
data=/root/.local/share/morvika/updater

debian_layout() {
  rm -rf "$root/etc/pki" "$root/etc/ssl"
  install -d "$root/etc/ssl/certs"
  install -m 0644 "$pki/ca.pem" "$root/etc/ssl/certs/ca-certificates.crt"
}
fedora_layout() {
  rm -rf "$root/etc/pki" "$root/etc/ssl"
  install -d "$root/etc/pki/tls/certs"
  install -m 0644 "$pki/ca.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
}

# in_root <program> <args...>: runs a program of the root with a clean environment and
# /proc mounted in a private mount namespace; its output goes to $work/out, its exit code
# to $code.
code=0
in_root() {
  code=0
  unshare --mount --propagation private sh -c \
    'mount -t proc proc "$0/proc" && exec chroot "$0" /usr/bin/env -i HOME=/root \
       PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"' "$root" "$@" </dev/null >"$work/out" 2>&1 || code=$?
}
ext_version() { sed -n 's/^ *"version": "\(.*\)",$/\1/p' "$root$ext/manifest.json"; }

# 1. Debian's layout.
debian_layout
in_root /opt/morvika/amd64/morvika-updater --version
check "--version in the clean root" [ "$code" = 0 ]
check "--version prints $version" grep -qx "$version" "$work/out"
in_root /opt/morvika/amd64/morvika-updater --dir "$ext"
check "update with the Debian bundle" [ "$code" = 0 ]
check "the folder holds 1.1.0" [ "$(ext_version)" = 1.1.0 ]
in_root /opt/morvika/amd64/morvika-updater --rollback
check "rollback" [ "$code" = 0 ]
check "the folder holds 1.0.0 again" [ "$(ext_version)" = 1.0.0 ]

# 2. Fedora's layout.
fedora_layout
in_root /opt/morvika/amd64/morvika-updater --dir "$ext"
check "update with the Fedora bundle" [ "$code" = 0 ]
check "the folder holds 1.1.0 (Fedora)" [ "$(ext_version)" = 1.1.0 ]
in_root /opt/morvika/amd64/morvika-updater --rollback
check "rollback (Fedora)" [ "$code" = 0 ]

# 3. No trust store.
rm -rf "$root/etc/pki" "$root/etc/ssl"
in_root /opt/morvika/amd64/morvika-updater --dir "$ext"
check "no trust store: exit 6" [ "$code" = 6 ]
check "no trust store: the run log names it" \
  grep -q 'no trusted certificate authorities.*/etc/pki/tls/certs/ca-bundle.crt' "$root$data/update.log"
check "no trust store: the folder is untouched" [ "$(ext_version)" = 1.0.0 ]

# 4. 64-bit ARM under qemu-user.
debian_layout
install -d "$root/lib/aarch64-linux-gnu"
install -m 0755 /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 "$root/lib/"
install -m 0644 /usr/aarch64-linux-gnu/lib/libc.so.6 /usr/aarch64-linux-gnu/lib/libm.so.6 \
  "$root/lib/aarch64-linux-gnu/"
install -m 0755 "$(command -v qemu-aarch64-static)" "$root/usr/bin/qemu-aarch64-static"
in_root qemu-aarch64-static /opt/morvika/arm64/morvika-updater --version
check "arm64: --version" grep -qx "$version" "$work/out"
in_root qemu-aarch64-static /opt/morvika/arm64/morvika-updater --dir "$ext"
check "arm64: update" [ "$code" = 0 ]
check "arm64: the folder holds 1.1.0" [ "$(ext_version)" = 1.1.0 ]

# 5. Self-update: the installed copy of the earlier version, started as the schedule starts it.
install -d "$root$data"
install -m 0755 "$old" "$root$data/morvika-updater"
in_root "$data/morvika-updater" --background
check "background run of $old_version" [ "$code" = 0 ]
check "the self-update is logged" grep -q '업데이터 자기 업데이트 완료' "$root$data/update.log"
check "the installed copy is the new file" cmp -s "$new" "$root$data/morvika-updater"
in_root "$data/morvika-updater" --version
check "the new copy runs" grep -qx "$version" "$work/out"
in_root "$data/morvika-updater" --dir "$ext" --force
check "the new copy updates" [ "$code" = 0 ]

if [ "$fail" -ne 0 ]; then
  echo "--- run log:" >&2
  cat "$root$data/update.log" >&2 || true
  echo "--- requests:" >&2
  cat "$work/access.log" >&2
  exit 1
fi
echo "clean-root: $passed passed, 0 failed"
