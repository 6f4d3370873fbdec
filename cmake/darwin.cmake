# Cross-compiles for macOS with Zig's C and C++ compiler (clang with the macOS C library's
# headers, the libSystem stubs and libc++; no Apple SDK). scripts/deps.sh darwin-<arch>
# installs Zig and writes the commands used here into $MORVIKA_CACHE/deps/darwin-<arch>/bin,
# the target's processor and oldest macOS fixed in them. Included by darwin-arm64.cmake and
# darwin-amd64.cmake, which set MORVIKA_DARWIN_ARCH.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11, the oldest the programs start on
if(MORVIKA_DARWIN_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

if(DEFINED ENV{MORVIKA_CACHE} AND NOT "$ENV{MORVIKA_CACHE}" STREQUAL "")
  set(_morvika_darwin_bin "$ENV{MORVIKA_CACHE}/deps/darwin-${MORVIKA_DARWIN_ARCH}/bin")
else()
  set(_morvika_darwin_bin "/var/cache/morvika/deps/darwin-${MORVIKA_DARWIN_ARCH}/bin")
endif()
if(NOT EXISTS "${_morvika_darwin_bin}/c++")
  message(FATAL_ERROR "No macOS compiler for ${MORVIKA_DARWIN_ARCH}: run scripts/deps.sh "
                      "darwin-${MORVIKA_DARWIN_ARCH} (looked for ${_morvika_darwin_bin}/c++)")
endif()
set(CMAKE_C_COMPILER "${_morvika_darwin_bin}/cc")
set(CMAKE_CXX_COMPILER "${_morvika_darwin_bin}/c++")
set(CMAKE_AR "${_morvika_darwin_bin}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_morvika_darwin_bin}/ranlib" CACHE FILEPATH "")
# The target is in the commands; no SDK, and no "-arch" or "-isysroot" from CMake.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# This machine's libraries and packages are never the target's: the libraries come from the
# cache folders, named by their full paths.
set(CMAKE_FIND_ROOT_PATH /nonexistent)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "")

# Parts of the C++ library that libc++ gained after the one Zig ships (see the folder). With
# -I, not -isystem: Zig puts libc++'s own folder first among the system ones, and the
# stand-in <thread> must come before libc++'s.
set(CMAKE_CXX_FLAGS_INIT "-I${CMAKE_CURRENT_LIST_DIR}/libcxx-compat")
