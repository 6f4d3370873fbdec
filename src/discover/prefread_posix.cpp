#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "discover/prefread.hpp"

namespace morvika::discover {

Result<void> readWhole(const std::string& path, PaddedBuffer& buf) {
  buf.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  struct stat st {};
  // One byte more than the size so that the end of file is seen without growing.
  std::size_t want = 64 * 1024;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<std::size_t>(st.st_size) + 1;
  buf.reserve_more(want);
  for (;;) {
    if (buf.room() == 0) buf.reserve_more(buf.size());
    const ssize_t n = ::read(fd, buf.data() + buf.size(), buf.room());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::errno_error("read " + path);
      ::close(fd);
      return base::fail(std::move(e));
    }
    if (n == 0) break;
    buf.grow(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

Result<void> readPieces(const std::string& path, std::span<char> piece,
                        const std::function<bool(std::string_view)>& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(Error::errno_error("read " + path));
    }
    if (n == 0 || !take(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return {};
  }
}

}  // namespace morvika::discover
