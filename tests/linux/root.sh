#!/usr/bin/env bash
# Prints the folder of a minimal Debian 12 system (debootstrap --variant=minbase bookworm),
# made once from the Debian archive this machine's apt sources name and kept under
# $MORVIKA_CACHE/roots (MORVIKA_CACHE: /var/cache/morvika unless set), named after the C
# library release it holds. It has no curl, no OpenSSL library and no CA certificates:
# the machine a self-contained program has to start on. Needs root.
set -euo pipefail

log() { echo "root: $*" >&2; }

cache_root=${MORVIKA_CACHE:-/var/cache/morvika}
if ! command -v debootstrap >/dev/null; then
  log "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
    >/dev/null
fi

# The first Debian archive of the apt sources (not the security archive).
mirror=$(
  {
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
    sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
  } | grep -E '/debian/?$' | head -n1
)
[ -n "$mirror" ] || { log "no Debian archive in the apt sources"; exit 1; }

# Named after the C library the archive offers (what the root's programs run on).
libc=$(apt-cache policy libc6 | sed -n 's/^  Candidate: //p')
dir=$cache_root/roots/bookworm-minbase-libc6_${libc//:/_}
mkdir -p "$cache_root/roots"
# One maker at a time (CI starts one early, in the background): a second one waits for it.
exec 9>"$cache_root/roots/.lock"
flock 9
if [ -f "$dir/.done" ]; then
  echo "$dir"
  exit 0
fi

log "making a minimal Debian 12 system from $mirror (once)"
start=$SECONDS
rm -rf "$dir" "$dir.partial"
debootstrap --variant=minbase bookworm "$dir.partial" "$mirror" >"$cache_root/roots/debootstrap.log" 2>&1 ||
  { tail -n 20 "$cache_root/roots/debootstrap.log" >&2; exit 1; }
rm -f "$dir.partial"/var/cache/apt/archives/*.deb
# What such a machine lacks; the tests rely on it.
for p in curl libcurl4 libssl3 ca-certificates openssl; do
  if chroot "$dir.partial" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    log "the minimal system has $p"
    exit 1
  fi
done
touch "$dir.partial/.done"
mv "$dir.partial" "$dir"
log "made $dir in $((SECONDS - start)) s"
echo "$dir"
