# Cross-compiles for 64-bit ARM Linux with Debian's cross toolchain (gcc-aarch64-linux-gnu).
# The target's libraries come from Debian's arm64 packages installed beside this machine's
# (multiarch: /usr/lib/aarch64-linux-gnu) and from scripts/deps.sh linux-arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# This machine's own libraries and packages are never the target's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Programs built here run under qemu-user with the cross toolchain's C library.
find_program(MORVIKA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(MORVIKA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVIKA_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
