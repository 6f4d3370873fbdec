// Descriptors of the wide-character C runtime, so UTF-8 path texts reach the file system
// intact; binary mode (never line-end translation), not inherited by child processes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "sys/descriptor.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::sys {

namespace {

unsigned clamp(std::size_t n) {
  return static_cast<unsigned>(n > 0x7fffffff ? 0x7fffffff : n);
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::_close(fd_);
}

bool Descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::_close(fd) == 0;
}

Result<Descriptor> open_for_reading(const std::string& path) {
  const int fd = ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  return Descriptor(fd);
}

Result<Descriptor> open_for_writing(const std::string& path, unsigned mode) {
  // Windows knows only "read-only" among the permission bits.
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  const int fd = ::_wopen(widen(path).c_str(),
                          _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, pmode);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  return Descriptor(fd);
}

long long read_at(int fd, void* buf, std::size_t n, long long offset) {
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return ::_read(fd, buf, clamp(n));
}

long long write_some(int fd, const void* buf, std::size_t n) {
  return ::_write(fd, buf, clamp(n));
}

}  // namespace morvika::sys
