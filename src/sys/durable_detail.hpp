// The per-system pieces behind write_file_here and sync_tree.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys::detail {

// Flushes the whole file system that holds path in one call where the system offers one
// (Linux syncfs); false where it does not, and the caller flushes file by file.
Result<bool> sync_file_system(const std::string& path);

#ifndef _WIN32
// flush_fd with the fcntl command that flushes through the drive's cache (F_FULLFSYNC on
// macOS; none, -1, elsewhere), then fsync where that command fails or there is none.
int flush_fd_with(int fd, int full_command);

// Creates or truncates path with the extra open flags (O_NOFOLLOW for write_file_here) and
// writes all bytes: the one whole-file write of write_file and write_file_here.
Result<void> write_whole(const std::string& path, std::string_view bytes, unsigned mode, int flags);
#endif

}  // namespace morvika::sys::detail
