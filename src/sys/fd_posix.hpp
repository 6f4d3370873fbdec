// The POSIX pieces of durable writes that work on open file descriptors; POSIX builds only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys {

// Flushes the open file fd to stable storage: fsync, or on macOS, where fsync stops at the
// drive's cache, fcntl F_FULLFSYNC, with fsync where the file system refuses that (some
// network and FUSE file systems). 0, or -1 with errno set.
int flush_fd(int fd);

namespace detail {

// flush_fd with the fcntl command that flushes through the drive's cache (F_FULLFSYNC on
// macOS; none, -1, elsewhere), then fsync where that command fails or there is none.
int flush_fd_with(int fd, int full_command);

// Creates or truncates path with the extra open flags (O_NOFOLLOW for write_file_here) and
// writes all bytes: the one whole-file write of write_file and write_file_here.
Result<void> write_whole(const std::string& path, std::string_view bytes, unsigned mode, int flags);

}  // namespace detail

}  // namespace morvika::sys
