# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the -posix compilers, which
# have std::thread). The libraries come from scripts/deps.sh windows (cmake/deps.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVIKA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVIKA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVIKA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVIKA_MINGW_HOST}-windres)

# Not required: scripts/deps.sh itself builds the libraries with this file.
include("${CMAKE_CURRENT_LIST_DIR}/deps.cmake")
morvika_deps(windows FALSE)

set(CMAKE_FIND_ROOT_PATH ${MORVIKA_DEPS} /usr/${MORVIKA_MINGW_HOST})
set(CMAKE_PREFIX_PATH ${MORVIKA_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, with what static linking needs.
set(_pc "")
foreach(_p IN LISTS MORVIKA_DEPS)
  list(APPEND _pc "${_p}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _pc "${_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN "--static" CACHE STRING "Arguments to supply to pkg-config")

# Under wine, tests and helper programs run as on Windows.
find_program(MORVIKA_WINE NAMES wine wine64)
if(MORVIKA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVIKA_WINE})
endif()

# One self-contained executable: the C++ runtime, winpthreads and the libraries inside.
# GCC 12's MinGW libstdc++ defines std::type_info::operator== out of line as well as inline
# in C++23 mode, so a static link sees it twice (fixed in later GCC); both are the same
# pointer-and-name comparison, and the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
