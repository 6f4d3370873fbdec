#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "state/lockfile.hpp"

namespace morvika::state {

Result<Created> createExclusive(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Created::exists;
    return base::fail(Error::errno_error("open " + path));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the lock is held all the same
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return Created::created;
}

}  // namespace morvika::state
