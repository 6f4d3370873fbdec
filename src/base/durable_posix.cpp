// The durable-write helpers on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/durable.hpp"
#include "base/durable_detail.hpp"

namespace morvika::base {

namespace {

// Builds "<op> <path>: <system message>" from the current errno, so it must run before any other
// call can change errno.
Error sys(std::string_view op, const std::string& path) {
  return Error::errno_error(std::string(op) + " " + path);
}

// Closes the descriptor when the scope ends, on every return path. A negative fd means nothing was
// opened, so nothing is closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<void> write_file_here(const std::string& path, std::string_view bytes, unsigned mode) {
  // O_NOFOLLOW makes the open fail on a final symbolic link instead of writing through it.
  return detail::write_whole(path, bytes, mode, O_NOFOLLOW);
}

Result<void> rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sys("rename " + from, to));
  return {};
}

Result<void> sync_path(const std::string& path) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer, and O_NOFOLLOW refuses a final
  // link.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return fail(sys("open", path));
  if (::fsync(f.fd) != 0) return fail(sys("fsync", path));
  return {};
}

Result<void> remove_link(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(sys("remove", path));
  return {};
}

namespace detail {

Result<bool> sync_file_system(const std::string& path) {
#ifdef __linux__
  // O_DIRECTORY makes the open fail unless path names a directory.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)};
  if (f.fd < 0) return fail(sys("open", path));
  // Since Linux 5.8 a failed write-back of any file there is reported here.
  if (::syncfs(f.fd) != 0) return fail(sys("syncfs", path));
  return true;
#else
  (void)path;
  // false tells the caller to fall back to flushing file by file.
  return false;
#endif
}

}  // namespace detail

}  // namespace morvika::base
