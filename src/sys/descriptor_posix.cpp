/*
 * Implements Descriptor and its helpers on POSIX, each a thin call to the matching system call,
 * with close-on-exec set on every descriptor it opens.
 */
#include <fcntl.h>
#include <unistd.h>

#include "sys/descriptor.hpp"

namespace morvika::sys {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool Descriptor::close() {
  // fd_ is cleared first, so the destructor never closes this number again, even when this close
  // fails.
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

Result<Descriptor> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  return Descriptor(fd);
}

Result<Descriptor> open_for_writing(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  return Descriptor(fd);
}

long long read_at(int fd, void* buf, std::size_t n, long long offset) {
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
}

long long write_some(int fd, const void* buf, std::size_t n) {
  return ::write(fd, buf, n);
}

}  // namespace morvika::sys
