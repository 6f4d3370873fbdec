#!/usr/bin/env bash
# Builds the static libraries of a self-contained program for one target from Debian's source
# packages, one cache folder per package, version and recipe:
#
#   scripts/deps.sh windows        # MorvikaUpdater.exe (x86_64-w64-mingw32)
#   scripts/deps.sh linux-amd64    # morvika-updater for x86-64 Linux
#   scripts/deps.sh linux-arm64    # morvika-updater for 64-bit ARM Linux (cross-built)
#
# With --install-only as second argument it installs the build machine's packages for that
# target and stops (CI installs everything first, then builds side by side). apt waits for
# the package manager's lock as scripts/setup.sh says (MORVIKA_APT_WAIT), and with
# MORVIKA_NO_INSTALL set a missing package is an error instead of an install.
#
#   $MORVIKA_CACHE/deps/<target>/<source package>-<version>-<recipe hash>/{include,lib,...}
#
# MORVIKA_CACHE is /var/cache/morvika unless set. A folder that is already there is kept as it
# is, so a second run only checks. The folders in use are listed in
# $MORVIKA_CACHE/deps/<target>/prefixes.cmake, which cmake/deps.cmake reads.
#
# The versions are those of the Linux packages that scripts/setup.sh installs, so every build
# uses the same library releases. Debian's source lists are fetched into a private apt state
# folder: the system's own sources and lists are left as they were.
#
# Windows gets everything built here. Linux takes Debian's own static archives where they are
# self-contained (OpenSSL, libsodium, zlib, zstd: libssl-dev, libsodium-dev, zlib1g-dev,
# libzstd-dev, for arm64 from the arm64 packages of the same names) and builds the rest:
# libcurl for HTTPS over OpenSSL alone (no other protocol, no optional library but zlib for
# gzip answers, no built-in CA path), libarchive for zip and tar.gz, simdjson and fmt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
target=${1:-}
install_only=${2:-}
case "$target" in
  windows) host=x86_64-w64-mingw32 ;;
  linux-amd64) host=x86_64-linux-gnu ;;
  linux-arm64) host=aarch64-linux-gnu ;;
  *) echo "usage: scripts/deps.sh windows|linux-amd64|linux-arm64" >&2; exit 1 ;;
esac
jobs=$(nproc)

log() { echo "deps($target): $*" >&2; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

cache_root=${MORVIKA_CACHE:-/var/cache/morvika}
if ! mkdir -p "$cache_root/deps" 2>/dev/null || [ ! -w "$cache_root/deps" ]; then
  $sudo install -d -o "$(id -u)" -g "$(id -g)" "$cache_root" "$cache_root/deps"
fi
cache=$cache_root/deps/$target

# --- packages of the build machine ------------------------------------------------------
scripts/setup.sh
tools=(autoconf automake libtool make dpkg-dev xz-utils pkg-config cmake ninja-build)
case "$target" in
  windows)
    tools+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
            binutils-mingw-w64-x86-64 googletest) ;;
  linux-amd64) tools+=(libssl-dev libsodium-dev zlib1g-dev libzstd-dev ccache) ;;
  linux-arm64)
    tools+=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user-static ccache
            libssl-dev:arm64 libsodium-dev:arm64 zlib1g-dev:arm64 libzstd-dev:arm64) ;;
esac
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ -n "${MORVIKA_NO_INSTALL:-}" ]; then
    log "missing ${missing[*]}: run scripts/deps.sh $target --install-only before the build"
    exit 1
  fi
  if [ "$target" = linux-arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    log "adding the arm64 architecture to dpkg (its libraries install beside this machine's)"
    $sudo dpkg --add-architecture arm64
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_wait=${MORVIKA_APT_WAIT:-300}
  $sudo apt-get -o DPkg::Lock::Timeout="$apt_wait" update -qq >/dev/null
  $sudo apt-get -o DPkg::Lock::Timeout="$apt_wait" install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
[ "$install_only" = --install-only ] && exit 0

# The source package and version behind an installed binary package: "name version".
source_of() {
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"
}

# Folder name for a source version: the epoch's colon is no good in paths.
key_of() { echo "$1-${2//:/_}"; }

mkdir -p "$cache"
# One run per target at a time: a second one waits, then finds the first one's folders.
exec 9>"$cache/.lock"
flock 9
work=$(mktemp -d "$cache/.work.XXXXXX")
# Builds still running when this script stops are ended with it.
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$work"' EXIT

# --- a private apt state that knows Debian's source packages ----------------------------
APT_STATE=$work/apt
APT_OPTS=(-o "Dir::Etc::sourcelist=$APT_STATE/sources.list" -o "Dir::Etc::sourceparts=$APT_STATE/parts"
          -o "Dir::State::lists=$APT_STATE/lists" -o "Dir::Cache=$APT_STATE/cache"
          -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=root")
# Called from command substitutions (subshells), so what was done is kept on disk.
apt_src() {
  local state=$APT_STATE
  if [ ! -f "$state/ready" ]; then
    mkdir -p "$state/parts" "$state/lists/partial" "$state/cache/archives/partial"
    : >"$state/sources.list"
    # Debian's own archives only (other repositories may have no sources). One-line sources:
    # every "deb" line becomes "deb-src".
    local f n=0
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n '/debian/s/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$state/sources.list"
    done
    # deb822 sources: each stanza of Debian's archives is copied with type deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      n=$((n + 1))
      awk -v RS= -v ORS='\n\n' '/URIs:[^\n]*debian/' "$f" |
        sed 's/^Types:.*/Types: deb-src/' >"$state/parts/$n.sources"
    done
    log "fetching Debian's source lists into a private apt state"
    apt-get "${APT_OPTS[@]}" update -qq >/dev/null
    touch "$state/ready"
  fi
  (cd "$work" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$1=$2" >/dev/null)
}

# Unpacks source package $1 version $2 into $work/$1 and prints that folder.
unpack() {
  local name=$1 version=$2
  # Builds run side by side; one at a time fetches (apt locks its folders).
  (
    flock 8
    apt_src "$name" "$version"
  ) 8>"$work/apt.lock"
  local dsc
  dsc=$(ls "$work"/"${name}"_*.dsc | head -n1)
  rm -rf "${work:?}/$name"
  dpkg-source --no-check -x "$dsc" "$work/$name" >/dev/null
  echo "$work/$name"
}

prefixes=()
builds=()

# build <binary package> <function>: starts building the source of that package unless it is
# cached; finish waits for them. Builds run side by side: a configure script keeps one core
# busy at most, so two of them take little longer than one. The folder is named after the
# version and the recipe (the function and the target's flags), so a changed recipe builds
# anew.
build() {
  local pkg=$1 fn=$2 name version dir recipe
  read -r name version < <(source_of "$pkg")
  recipe=$({ declare -f "$fn"; echo "${configure_flags[*]} ${cmake_flags[*]}"; } |
    sed "s|$root|.|g" | sha256sum)
  dir=$cache/$(key_of "$name" "$version")-${recipe:0:8}
  prefixes+=("$dir")
  if [ -f "$dir/.done" ]; then
    log "$name $version: cached"
    return
  fi
  log "$name $version: building"
  (
    start=$SECONDS
    rm -rf "$dir" "$dir.partial"
    "$fn" "$name" "$version" "$dir.partial"
    # Installed files that name their prefix (pkg-config, libtool and CMake files) name the
    # final folder.
    { grep -rlI --fixed-strings "$dir.partial" "$dir.partial" || true; } | while read -r f; do
      sed -i "s|$dir.partial|$dir|g" "$f"
    done
    touch "$dir.partial/.done"
    mv "$dir.partial" "$dir"
    log "$name $version: built in $((SECONDS - start)) s"
  ) &
  builds+=("$name:$!")
}

finish() {
  local b failed=()
  for b in "${builds[@]}"; do
    wait "${b#*:}" || failed+=("${b%%:*}")
  done
  if [ ${#failed[@]} -gt 0 ]; then
    log "failed to build ${failed[*]}"
    exit 1
  fi
}

# --- the compilers of the target ----------------------------------------------------------
configure_flags=(--disable-shared --enable-static --disable-dependency-tracking)
cmake_flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)
case "$target" in
  windows)
    configure_flags+=(--host=$host)
    cmake_flags+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
    export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
    export STRIP=$host-strip RC=$host-windres WINDRES=$host-windres
    ;;
  linux-amd64)
    configure_flags+=(--with-pic)
    cmake_flags+=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
    export CC=gcc CXX=g++
    ;;
  linux-arm64)
    configure_flags+=(--host=$host --with-pic)
    cmake_flags+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-arm64.cmake"
                  -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
    export CC=$host-gcc CXX=$host-g++ AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
    # configure scripts find the arm64 OpenSSL through pkg-config.
    export PKG_CONFIG_LIBDIR=/usr/lib/$host/pkgconfig:/usr/share/pkgconfig
    ;;
esac

cmake_build() {  # <source dir> <prefix> <cmake args...>
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B "$src/_build" -G Ninja "${cmake_flags[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "$@" >/dev/null
  cmake --build "$src/_build" -j "$jobs" >/dev/null
  cmake --install "$src/_build" >/dev/null
}

build_sodium() {
  local src
  src=$(unpack "$1" "$2")
  (
    cd "$src"
    autoreconf -fi >/dev/null 2>&1
    ./configure "${configure_flags[@]}" --prefix="$3" --disable-ssp --disable-pie >/dev/null
    make -j "$jobs" >/dev/null
    make install >/dev/null
  )
}

build_archive() {
  local src zlib=-lz
  src=$(unpack "$1" "$2")
  [ "$target" = windows ] && zlib="-lz -lbcrypt"
  (
    cd "$src"
    autoreconf -fi >/dev/null 2>&1
    # zip with deflate and gzip-compressed tar: zlib alone (Debian's static archive, or its
    # MinGW package). The other codecs, the crypto libraries and the programs are left out.
    ./configure "${configure_flags[@]}" --prefix="$3" \
      --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl --disable-xattr \
      --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
      --without-lzma --without-cng --without-mbedtls --without-nettle --without-openssl \
      --without-xml2 --without-expat >/dev/null
    make -j "$jobs" libarchive.la >/dev/null
    make install-libLTLIBRARIES install-includeHEADERS install-pkgconfigDATA >/dev/null
  )
  # The generated .pc names zlib only as a private requirement of a package that may have no
  # .pc here; spell the library out instead.
  sed -i -e 's/^Requires.private:.*$//' -e "s/^Libs.private:\\(.*\\)\$/Libs.private:\\1 $zlib/" \
    "$3/lib/pkgconfig/libarchive.pc"
}

build_curl() {
  local src tls
  src=$(unpack "$1" "$2")
  if [ "$target" = windows ]; then
    tls=(--with-schannel --without-openssl)
  else
    # No CA bundle or folder is built in: the program finds the system's trust store itself.
    tls=(--with-openssl --without-ca-bundle --without-ca-path --without-ca-fallback)
  fi
  (
    cd "$src"
    # Debian patches curl for its NSS and GnuTLS flavours; these builds want upstream's build
    # files, so those patches are taken back out (newest first).
    local p
    for p in $(tac debian/patches/series | grep -v '^#' | grep -i -E 'nss|gnutls' || true); do
      patch -R -p1 -s <"debian/patches/$p"
    done
    autoreconf -fi >/dev/null 2>&1
    ./configure "${configure_flags[@]}" --prefix="$3" "${tls[@]}" \
      --without-gnutls --without-nss --without-libpsl \
      --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-nghttp3 \
      --without-ngtcp2 --without-librtmp --without-libssh2 --without-libssh --without-libgsasl \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
      --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
      --disable-ntlm --disable-sspi --enable-ipv6 --with-zlib >/dev/null
    make -j "$jobs" -C lib libcurl.la >/dev/null
    make -C lib install-libLTLIBRARIES >/dev/null
    make -C include install >/dev/null
    make install-pkgconfigDATA >/dev/null
  )
}

build_simdjson() {
  local src
  src=$(unpack "$1" "$2")
  cmake_build "$src" "$3" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
}

build_fmt() {
  local src
  src=$(unpack "$1" "$2")
  cmake_build "$src" "$3" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_gtest() {
  # GoogleTest's sources come with the googletest package; no download needed.
  rm -rf "$work/googletest"
  cp -r /usr/src/googletest "$work/googletest"
  cmake_build "$work/googletest" "$3" -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

[ "$target" = windows ] && build libsodium-dev build_sodium
build libarchive-dev build_archive
build libcurl4-openssl-dev build_curl
build libsimdjson-dev build_simdjson
build libfmt-dev build_fmt
[ "$target" = windows ] && build googletest build_gtest
finish

{
  echo "# Written by scripts/deps.sh: the libraries of target $target in use."
  echo "set(MORVIKA_DEPS"
  for p in "${prefixes[@]}"; do echo "  \"$p\""; done
  echo ")"
} >"$cache/prefixes.cmake.tmp"
mv "$cache/prefixes.cmake.tmp" "$cache/prefixes.cmake"
log "ready: ${#prefixes[@]} libraries under $cache"
