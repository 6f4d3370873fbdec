# macOS on Intel processors (x86-64), cross-compiled with Zig (see darwin.cmake).
set(MORVIKA_DARWIN_ARCH amd64)
include("${CMAKE_CURRENT_LIST_DIR}/darwin.cmake")
