# macOS on Apple processors (arm64), cross-compiled with Zig (see darwin.cmake).
set(MORVIKA_DARWIN_ARCH arm64)
include("${CMAKE_CURRENT_LIST_DIR}/darwin.cmake")
