#!/usr/bin/env bash
# Cross-builds the libraries of the Windows executable (x86_64-w64-mingw32, static) from
# Debian's source packages, one cache folder per package and version:
#
#   .cache/windows-deps/<source package>-<version>/{include,lib,...}
#
# A folder that is already there is kept as it is, so a second run only checks. The folders
# in use are listed in .cache/windows-deps/prefixes.cmake, which cmake/mingw-w64.cmake reads.
# The versions are those of the Linux packages that scripts/setup.sh installs, so both builds
# use the same library releases. Debian's source lists are fetched into a private apt state
# folder: the system's own sources and lists are left as they were.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$root/.cache/windows-deps
host=x86_64-w64-mingw32
jobs=$(nproc)

log() { echo "windows-deps: $*" >&2; }

# --- packages of the build machine ------------------------------------------------------
scripts/setup.sh
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
       autoconf automake libtool make dpkg-dev xz-utils pkg-config cmake ninja-build
       binutils-mingw-w64-x86-64 googletest)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The source package and version behind an installed binary package: "name version".
source_of() {
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"
}

# Folder name for a source version: the epoch's colon is no good in paths.
key_of() { echo "$1-${2//:/_}"; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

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
  apt_src "$name" "$version"
  local dsc
  dsc=$(ls "$work"/"${name}"_*.dsc | head -n1)
  rm -rf "${work:?}/$name"
  dpkg-source --no-check -x "$dsc" "$work/$name" >/dev/null
  echo "$work/$name"
}

prefixes=()

# build <binary package> <function>: builds the source of that package unless cached.
build() {
  local pkg=$1 fn=$2 name version dir
  read -r name version < <(source_of "$pkg")
  dir=$cache/$(key_of "$name" "$version")
  prefixes+=("$dir")
  if [ -f "$dir/.done" ]; then
    log "$name $version: cached"
    return
  fi
  log "$name $version: building"
  local start=$SECONDS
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
}

toolchain=$root/cmake/mingw-w64.cmake

cmake_build() {  # <source dir> <prefix> <cmake args...>
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMORVIKA_WINDOWS_DEPS_BOOTSTRAP=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$src/_build" -j "$jobs" >/dev/null
  cmake --install "$src/_build" >/dev/null
}

configure_flags=(--host=$host --disable-shared --enable-static)
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export STRIP=$host-strip RC=$host-windres WINDRES=$host-windres

build_sodium() {
  local src
  src=$(unpack "$1" "$2")
  (
    cd "$src"
    autoreconf -fi >/dev/null 2>&1
    ./configure "${configure_flags[@]}" --prefix="$3" --disable-dependency-tracking \
      --disable-ssp --disable-pie >/dev/null
    make -j "$jobs" >/dev/null
    make install >/dev/null
  )
}

build_archive() {
  local src
  src=$(unpack "$1" "$2")
  (
    cd "$src"
    autoreconf -fi >/dev/null 2>&1
    # zlib comes from Debian's MinGW package (the compiler's own search path); the other
    # codecs and the command-line programs are not needed.
    ./configure "${configure_flags[@]}" --prefix="$3" --disable-dependency-tracking \
      --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl --disable-xattr \
      --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
      --without-lzma --without-cng --without-mbedtls --without-nettle --without-openssl \
      --without-xml2 --without-expat >/dev/null
    make -j "$jobs" libarchive.la >/dev/null
    make install-libLTLIBRARIES install-includeHEADERS install-pkgconfigDATA >/dev/null
  )
  # The generated .pc names zlib only as a private requirement of a package MinGW has no .pc
  # for; spell the library out instead.
  sed -i -e 's/^Requires.private:.*$//' -e 's/^Libs.private:\(.*\)$/Libs.private:\1 -lz -lbcrypt/' \
    "$3/lib/pkgconfig/libarchive.pc"
}

build_curl() {
  local src
  src=$(unpack "$1" "$2")
  (
    cd "$src"
    # Debian patches curl for its NSS and GnuTLS flavours; the Windows build wants upstream's
    # build files, so those patches are taken back out (newest first).
    local p
    for p in $(tac debian/patches/series | grep -v '^#' | grep -i -E 'nss|gnutls' || true); do
      patch -R -p1 -s <"debian/patches/$p"
    done
    autoreconf -fi >/dev/null 2>&1
    ./configure "${configure_flags[@]}" --prefix="$3" --disable-dependency-tracking \
      --with-schannel --without-openssl --without-gnutls --without-nss --without-libpsl \
      --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-nghttp3 \
      --without-ngtcp2 --without-librtmp --without-libssh2 --without-libssh --without-libgsasl \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
      --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
      --disable-ntlm --disable-sspi --enable-ipv6 --without-zlib >/dev/null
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

build libsodium-dev build_sodium
build libarchive-dev build_archive
build libcurl4-openssl-dev build_curl
build libsimdjson-dev build_simdjson
build libfmt-dev build_fmt
build googletest build_gtest

{
  echo "# Written by scripts/windows-deps.sh: the cross-built libraries in use."
  echo "set(MORVIKA_WINDOWS_DEPS"
  for p in "${prefixes[@]}"; do echo "  \"$p\""; done
  echo ")"
} >"$cache/prefixes.cmake.tmp"
mv "$cache/prefixes.cmake.tmp" "$cache/prefixes.cmake"
log "ready: ${#prefixes[@]} libraries under $cache"
