#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo, the
# makers' guide included (its scripts/deps.sh linux-amd64 and its upload), so that no test
# installs anything while it runs. The second line of libraries is what libarchive's static
# archive links against (the optimised builds take it in); libzstd-dev also serves the
# patches between releases.
# Safe to run again: packages already present are left alone.
#
# While another apt or dpkg holds the package manager's lock (unattended upgrades on a new
# machine do for their first minutes), apt waits for it, up to MORVIKA_APT_WAIT seconds
# (300 unless set), and then goes on.
#
#   scripts/setup.sh            installs what the project needs and is missing
#   scripts/setup.sh PKG...     runs apt for just these packages, whether present or not,
#                               from the package lists as they are (no update): packages
#                               already at their newest version stay as they are
#
# With MORVIKA_NO_INSTALL set (the tests set it), a missing package is an error naming it
# instead of an install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format ccache
  libcurl4-openssl-dev libsodium-dev libarchive-dev libsimdjson-dev libfmt-dev
  nettle-dev libacl1-dev liblzma-dev libzstd-dev liblz4-dev libbz2-dev zlib1g-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl
  nginx-light libxml2-utils systemd strace faketime exfatprogs exfat-fuse fuse3 util-linux
  autoconf automake libtool make dpkg-dev xz-utils rsync python3 jq unzip
  chromium
)

apt_wait=${MORVIKA_APT_WAIT:-300}
apt_get() {
  $sudo apt-get -o DPkg::Lock::Timeout="$apt_wait" "$@"
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

if [ $# -gt 0 ]; then
  apt_get install -y -qq --no-install-recommends "$@" >/dev/null
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ -n "${MORVIKA_NO_INSTALL:-}" ]; then
  echo "setup: missing ${missing[*]}: run scripts/setup.sh before the build and the tests" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
apt_get update -qq >/dev/null
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
